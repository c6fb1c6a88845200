/*
 * Number parsing and UTF-8 checking shared by the routes. parse_number and parse_integer trim
 * blanks, allow one leading '+', and accept the text only if std::from_chars consumes all of it.
 * utf8_sequence judges one encoded sequence at a time and says how many bytes form a bad subpart.
 * decode_utf8 uses it to copy valid sequences or insert a replacement (U+FFFD, or nothing), and
 * is_valid_utf8 uses it to stop at the first fault.
 */
#include "util/text.hpp"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>

namespace kelvora {

std::string_view trim(std::string_view t) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    return t;
}

std::optional<double> parse_number(std::string_view text) {
    std::string_view t = trim(text);
    // from_chars rejects a leading '+', so one is removed here; a second one, as in "++1", is
    // refused.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() == '+') return std::nullopt;
    // from_chars would take "inf"/"nan" and hex forms; only decimal digits pass.
    for (char c : t)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'))
            return std::nullopt;
    double v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    // The end-pointer test rejects text that passes the character filter but is not one number,
    // such as "1-2"; "1e400" fails with an out-of-range error.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<long long> parse_integer(std::string_view text) {
    std::string_view t = trim(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() == '+') return std::nullopt;
    long long v = 0;
    // Base 10 only; "12.5" stops at '.' and is refused by the end-pointer test, and a value beyond
    // long long fails with an out-of-range error.
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

namespace {

// Length of the valid sequence at i, or 0; `bad` receives the length of the
// maximal invalid subpart to replace with one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned c = byte(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t len;
    // lo and hi bound the second byte only. They exclude overlong forms (E0 needs A0 or more, F0
    // needs 90 or more), surrogates (ED at most 9F) and code points above U+10FFFF (F4 at most
    // 8F). C0, C1, F5 to FF and stray continuation bytes fall to the else branch.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        // Cut off at the end: the k bytes seen so far form one bad subpart, so "\xE2\x82" at the
        // end gives one U+FFFD.
        if (i + k >= s.size()) { bad = k; return 0; }
        unsigned b = byte(i + k);
        unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is not counted in bad, so the caller examines it again as a new
        // start: E2 82 41 gives U+FFFD then "A".
        if (b < l || b > h) { bad = k; return 0; }
    }
    return len;
}

}  // namespace

namespace {

// Copies the valid sequences and puts `replacement` for each maximal invalid
// subpart. Runs of ASCII are copied in one go.
std::string decode_utf8(std::string_view s, std::string_view replacement) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t run = i;
        while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
        out.append(s.data() + i, run - i);
        i = run;
        if (i >= s.size()) break;
        std::size_t bad = 1;
        std::size_t len = utf8_sequence(s, i, bad);
        if (len) {
            out.append(s.data() + i, len);
            i += len;
        } else {
            out += replacement;
            i += bad;
        }
    }
    return out;
}

}  // namespace

std::string sanitize_utf8(std::string_view s) { return decode_utf8(s, "\xEF\xBF\xBD"); }

std::string drop_invalid_utf8(std::string_view s) { return decode_utf8(s, ""); }

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 1;
        std::size_t len = utf8_sequence(s, i, bad);
        if (!len) return false;
        i += len;
    }
    return true;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace kelvora

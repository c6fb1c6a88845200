/*
 * Decodes and encodes URL query text. percent_decode turns %XX escapes (and, when asked, '+') into
 * raw bytes, then repairs those bytes with sanitize_utf8. QueryParams splits a raw query at '&',
 * decodes each name and value that way, and keeps the pairs in arrival order; its lookups scan
 * that list linearly. percent_encode goes the other way, one byte at a time.
 */
#include "util/query.hpp"

#include "util/text.hpp"

namespace kelvora {

namespace {

// Value of one hex digit in either case, or -1, which callers test for.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
    // Most values are plain ASCII without escapes: nothing to decode.
    bool plain = true;
    for (char c : text)
        if (c == '%' || (plus_is_space && c == '+') || static_cast<unsigned char>(c) >= 0x80) {
            plain = false;
            break;
        }
    if (plain) return std::string(text);
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (plus_is_space && c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    // Decoded escapes can form invalid UTF-8: "%FF" yields byte 0xFF, which becomes U+FFFD here.
    return sanitize_utf8(bytes);
}

std::string decode_query_component(std::string_view text) { return percent_decode(text, true); }

QueryParams::QueryParams(std::string_view raw) {
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t end = raw.find('&', start);
        if (end == std::string_view::npos) end = raw.size();
        std::string_view pair = raw.substr(start, end - start);
        std::size_t eq = pair.find('=');
        // A pair needs '=' and a non-empty value; an empty name is kept. For "a=&b=2&c" only ("b",
        // "2") is stored.
        if (eq != std::string_view::npos && eq + 1 < pair.size())
            pairs_.emplace_back(decode_query_component(pair.substr(0, eq)),
                                decode_query_component(pair.substr(eq + 1)));
        start = end + 1;
    }
}

const std::string* QueryParams::get(std::string_view name) const {
    for (const auto& [k, v] : pairs_)
        if (k == name) return &v;
    return nullptr;
}

std::string QueryParams::get_or(std::string_view name, std::string_view fallback) const {
    const std::string* v = get(name);
    return v ? *v : std::string(fallback);
}

std::vector<std::string> QueryParams::all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : pairs_)
        if (k == name) out.push_back(v);
    return out;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || (c && keep.find(static_cast<char>(c)) != std::string_view::npos);
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High nibble then low, in upper case: a space (0x20) gives "%20" and byte 0xC3 gives
            // "%C3". A zero byte is escaped even if `keep` holds one.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace kelvora

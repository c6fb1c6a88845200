#include "util/json.hpp"

#include "util/text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace kelvora::json {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned cp) {
    // Always four hex digits from the low 16 bits; callers split larger code points into
    // surrogates first.
    char buf[6] = {'\\', 'u', hex_digits[(cp >> 12) & 0xF], hex_digits[(cp >> 8) & 0xF],
                   hex_digits[(cp >> 4) & 0xF], hex_digits[cp & 0xF]};
    out.append(buf, 6);
}

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0.
std::size_t decode_utf8(std::string_view s, std::size_t i, unsigned& cp) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned c = byte(i);
    std::size_t len;
    // The allowed range of the first continuation byte, narrowed below to refuse overlong forms,
    // surrogates and values above U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;
    // Lead bytes C0 and C1 could only start overlong two-byte forms, so valid two-byte leads begin
    // at C2.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3; cp = c & 0x0F;
        // After E0 the next byte must be at least A0, to refuse overlong forms; after ED it must
        // be at most 9F, to refuse the surrogates D800-DFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4; cp = c & 0x07;
        // After F0 the next byte must be at least 90, to refuse overlong forms; after F4 it must
        // be at most 8F, so nothing exceeds 10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned b = byte(i + k);
        unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        // Each continuation byte adds six bits; E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return len;
}

void append_indent(std::string& out, int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// indent < 0: wire form; otherwise file form at that depth.
void write_value(std::string& out, const bj::value& v, int depth, bool file) {
    switch (v.kind()) {
    case bj::kind::null: out += "null"; return;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case bj::kind::int64: {
        // 24 bytes hold any 64-bit integer with its sign, which takes at most 20 characters.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
        out.append(buf, r.ptr);
        return;
    }
    case bj::kind::uint64: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
        out.append(buf, r.ptr);
        return;
    }
    case bj::kind::double_: append_double(out, v.get_double()); return;
    case bj::kind::string: append_string(out, v.get_string()); return;
    case bj::kind::array: {
        const auto& a = v.get_array();
        // Empty arrays and objects stay on one line in both forms.
        if (a.empty()) { out += "[]"; return; }
        out.push_back('[');
        bool first = true;
        for (const auto& e : a) {
            // The file form needs no space after the comma, because a line break follows it.
            if (!first) out += file ? "," : ", ";
            first = false;
            if (file) append_indent(out, depth + 1);
            write_value(out, e, depth + 1, file);
        }
        if (file) append_indent(out, depth);
        out.push_back(']');
        return;
    }
    case bj::kind::object: {
        const auto& o = v.get_object();
        if (o.empty()) { out += "{}"; return; }
        out.push_back('{');
        bool first = true;
        for (const auto& m : o) {
            if (!first) out += file ? "," : ", ";
            first = false;
            if (file) append_indent(out, depth + 1);
            append_string(out, m.key());
            out += ": ";
            write_value(out, m.value(), depth + 1, file);
        }
        if (file) append_indent(out, depth);
        out.push_back('}');
        return;
    }
    }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy the run of plain ASCII in one go: most texts are mostly ASCII.
        std::size_t run = i;
        while (run < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[run]);
            // The run stops at control characters, non-ASCII bytes, quotes and backslashes, which
            // are the bytes that need escaping.
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++run;
        }
        out.append(s.data() + i, run - i);
        i = run;
        if (i >= s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default: append_u_escape(out, c); break;
            }
            ++i;
            continue;
        }
        unsigned cp = 0;
        std::size_t len = decode_utf8(s, i, cp);
        // Each invalid byte is replaced by one U+FFFD on its own, and the scan resumes at the next
        // byte.
        if (len == 0) {
            append_u_escape(out, 0xFFFD);
            ++i;
            continue;
        }
        // Code points above U+FFFF become a surrogate pair; U+1F600 gives v = 0xF600, so the pair
        // is D800+0x3D = D83D and DC00+0x200 = DE00.
        if (cp >= 0x10000) {
            unsigned v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
        i += len;
    }
    out.push_back('"');
}

void append_double(std::string& out, double d) {
    // Shortest round-trip digits, laid out in the classic repr form.
    char buf[40];
    // Scientific form with no precision gives the shortest digits that read back to the same
    // double; 150 comes out as 1.5e+02.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::size_t epos = sci.find('e');
    std::string_view mant = sci.substr(0, epos);
    int exp = 0;
    // A '+' before the exponent is skipped, because from_chars accepts a '-' there but not a '+'.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
    bool negative = !mant.empty() && mant[0] == '-';
    if (negative) mant.remove_prefix(1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    if (negative) out.push_back('-');
    // Exponents below -4, or of 16 and above, keep exponent form with at least two exponent
    // digits: 1e16 prints as 1e+16 and 0.00001 as 1e-05.
    if (exp < -4 || exp >= 16) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exp < 0 ? '-' : '+');
        int a = exp < 0 ? -exp : exp;
        if (a < 10) out.push_back('0');
        out += std::to_string(a);
        return;
    }
    // Small magnitudes get leading zeros; 0.00123 has exponent -3 and digits 123, giving "0." plus
    // two zeros plus 123.
    if (exp < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
        return;
    }
    auto int_len = static_cast<std::size_t>(exp) + 1;
    // Whole numbers are padded with zeros and end in ".0": 150 has digits 15 and int_len 3, giving
    // 150.0. Otherwise the point goes after int_len digits, so 12.5 has digits 125 and int_len 2,
    // giving 12.5.
    if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len);
    }
}

std::string format_double(double d) {
    std::string out;
    append_double(out, d);
    return out;
}

void append_wire(std::string& out, const bj::value& v) { write_value(out, v, 0, false); }

std::string to_wire(const bj::value& v) {
    std::string out;
    write_value(out, v, 0, false);
    return out;
}

std::string to_file_text(const bj::value& v) {
    std::string out;
    write_value(out, v, 0, true);
    return out;
}

namespace {

// Builds values like Boost.JSON's own parser, but reads every double from its
// text with from_chars: Boost's fast path may be one unit in the last place off,
// and numbers must read back exactly as they were written. Non-finite values
// (overflowing exponents) fail the document.
struct PreciseHandler {
    // -1 converts to the largest size_t, so Boost's size limits never trigger; only max_depth
    // bounds the document.
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    bj::value_stack st;
    // Collects the text of a number that arrives in pieces, so on_double can re-read all of it.
    std::string number;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) { return true; }
    // push_object and push_array gather the last n members or elements from the stack into one
    // container.
    bool on_object_end(std::size_t n, boost::system::error_code&) { st.push_object(n); return true; }
    bool on_array_begin(boost::system::error_code&) { return true; }
    bool on_array_end(std::size_t n, boost::system::error_code&) { st.push_array(n); return true; }
    // Partial keys and strings are gathered on the stack until the final piece completes them.
    bool on_key_part(bj::string_view s, std::size_t, boost::system::error_code&) { st.push_chars(s); return true; }
    bool on_key(bj::string_view s, std::size_t, boost::system::error_code&) { st.push_key(s); return true; }
    bool on_string_part(bj::string_view s, std::size_t, boost::system::error_code&) { st.push_chars(s); return true; }
    bool on_string(bj::string_view s, std::size_t, boost::system::error_code&) { st.push_string(s); return true; }
    bool on_number_part(bj::string_view s, boost::system::error_code&) { number.append(s.data(), s.size()); return true; }
    // Integers are kept as Boost parsed them; only the pending number text is dropped.
    bool on_int64(std::int64_t i, bj::string_view, boost::system::error_code&) { number.clear(); st.push_int64(i); return true; }
    bool on_uint64(std::uint64_t u, bj::string_view, boost::system::error_code&) { number.clear(); st.push_uint64(u); return true; }
    bool on_double(double d, bj::string_view s, boost::system::error_code& ec) {
        number.append(s.data(), s.size());
        double exact = d;
        // Re-reads the whole number text, including earlier pieces, rather than trusting Boost's
        // value d.
        auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
        number.clear();
        // Text out of double's range, or an infinite result, ends the parse with
        // exponent_overflow.
        if (r.ec != std::errc() || !std::isfinite(exact)) {
            ec = bj::error::exponent_overflow;
            return false;
        }
        st.push_double(exact);
        return true;
    }
    bool on_bool(bool b, boost::system::error_code&) { st.push_bool(b); return true; }
    bool on_null(boost::system::error_code&) { st.push_null(); return true; }
    // Comments are dropped; Boost reports them only when its options allow comments, and
    // parse_prefix leaves that option at its default.
    bool on_comment_part(bj::string_view, boost::system::error_code&) { return true; }
    bool on_comment(bj::string_view, boost::system::error_code&) { return true; }
};

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<bj::value> parse_prefix(std::string_view text, std::size_t& consumed, std::size_t max_depth) {
    bj::parse_options opt;
    opt.max_depth = max_depth;
    bj::basic_parser<PreciseHandler> p(opt);
    // The stack is reset before the first push, to prepare it for a new document.
    p.handler().st.reset();
    boost::system::error_code ec;
    // more = false tells the parser the text is complete; consumed is the count it read, which may
    // stop before the end once a whole value is done.
    consumed = p.write_some(false, text.data(), text.size(), ec);
    // Truncated text or a syntax error gives nullopt.
    if (ec || !p.done()) return std::nullopt;
    return p.handler().st.release();
}

std::optional<bj::value> parse(std::string_view text) {
    std::size_t consumed = 0;
    auto v = parse_prefix(text, consumed);
    if (!v) return std::nullopt;
    // Only JSON whitespace may follow the value: "{} x" fails, while "{}" followed by a newline
    // passes.
    for (std::size_t i = consumed; i < text.size(); ++i)
        if (!is_json_blank(text[i])) return std::nullopt;
    return v;
}

bool is_present(const bj::value* v) { return v && !v->is_null(); }

// A value counts as given only when it is neither null nor zero, false, an empty string, an empty
// array or an empty object.
bool is_given(const bj::value* v) {
    if (!v) return false;
    switch (v->kind()) {
    case bj::kind::null: return false;
    case bj::kind::bool_: return v->get_bool();
    case bj::kind::int64: return v->get_int64() != 0;
    case bj::kind::uint64: return v->get_uint64() != 0;
    case bj::kind::double_: return v->get_double() != 0.0;
    case bj::kind::string: return !v->get_string().empty();
    case bj::kind::array: return !v->get_array().empty();
    case bj::kind::object: return !v->get_object().empty();
    }
    return false;
}

std::string text_form(const bj::value& v) {
    switch (v.kind()) {
    // Null and booleans take the spellings None, True and False; a string is returned without
    // quotes or escaping.
    case bj::kind::null: return "None";
    case bj::kind::bool_: return v.get_bool() ? "True" : "False";
    case bj::kind::string: return std::string(v.get_string());
    case bj::kind::double_: return format_double(v.get_double());
    // Integers, arrays and objects use the wire form.
    default: return to_wire(v);
    }
}

std::optional<double> number_of(const bj::value& v) {
    switch (v.kind()) {
    // Integers beyond 2^53 may lose precision when converted to double.
    case bj::kind::int64: return static_cast<double>(v.get_int64());
    case bj::kind::uint64: return static_cast<double>(v.get_uint64());
    case bj::kind::double_: return v.get_double();
    // A bool counts as 1 or 0, and a string is read through parse_number; arrays, objects and null
    // give nullopt.
    case bj::kind::bool_: return v.get_bool() ? 1.0 : 0.0;
    case bj::kind::string: return parse_number(v.get_string());
    default: return std::nullopt;
    }
}

}  // namespace kelvora::json

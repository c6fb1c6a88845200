#pragma once
// JSON text in the server's wire and file forms, and the small value tests that
// every Part uses ("given", "present", "text form").
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kelvora::json {

namespace bj = boost::json;

// One line, ", " and ": " separators, non-ASCII as \uXXXX (surrogate pairs above
// U+FFFF), '/' unescaped. Invalid UTF-8 inside a string is written as U+FFFD.
std::string to_wire(const bj::value& v);
void append_wire(std::string& out, const bj::value& v);

// Indent 2, one member or element per line, same escaping as the wire form.
std::string to_file_text(const bj::value& v);

// Shortest text that reads back to the same double; ".0" on whole values,
// exponent form below 1e-4 and from 1e16 up ("1e-05", "1e+16").
std::string format_double(double d);
void append_double(std::string& out, double d);

// A JSON string literal with the wire escaping, quotes included.
void append_string(std::string& out, std::string_view utf8);

// Parses one whole JSON document. Rejects invalid UTF-8, trailing text and
// numbers that overflow to infinity; doubles are read exactly. Returns nullopt
// on any failure.
std::optional<bj::value> parse(std::string_view text);

// Decodes the one JSON value that starts at text[0] and stops after it;
// `consumed` receives the bytes it used. Same rules as parse(); `max_depth`
// bounds nesting so that hostile documents fail instead of exhausting memory.
std::optional<bj::value> parse_prefix(std::string_view text, std::size_t& consumed, std::size_t max_depth = 10000);

// present: exists and is not null. given: present and not false, 0, "", [] or {}.
bool is_present(const bj::value* v);
bool is_given(const bj::value* v);
inline const bj::value* member(const bj::object& o, std::string_view key) { return o.if_contains(key); }

// The text form of a value: a string as is, integers in digits, doubles as the
// writer writes them, True/False, None; containers in their wire form.
std::string text_form(const bj::value& v);
inline std::string text_form(const bj::value* v) { return v ? text_form(*v) : std::string(); }

// A number read from a JSON value: numbers as they are, booleans as 1/0, texts
// through parse_number. nullopt for anything else or a non-finite result.
std::optional<double> number_of(const bj::value& v);

}  // namespace kelvora::json

/*
 * Unit tests pin down the JSON helpers: format_double's number text, to_wire's single-line output
 * with ", " and ": " separators and ASCII-only escapes, to_file_text's indented form, and how
 * parse and parse_prefix accept input and limit depth. They also check is_given, is_present,
 * text_form and number_of, which read boost::json values loosely. Each test builds its input with
 * boost::json directly and compares exact strings, so any change in spacing, key order or number
 * form fails here.
 */
#include "util/json.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace bj = boost::json;
using kelvora::json::format_double;
using kelvora::json::to_file_text;
using kelvora::json::to_wire;

// Whole values keep a trailing ".0". Exponent form starts at 1e16 and below 1e-4, with a sign and
// at least two exponent digits, so 1e-05 rather than 1e-5. 9999999999999998.0 stays in fixed form
// because it is still below 1e16.
TEST(JsonDouble, ReprForms) {
    struct Case { double v; const char* text; };
    const Case cases[] = {
        {1.0, "1.0"}, {205.0, "205.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {0.1, "0.1"}, {12.5, "12.5"},
        {1e-05, "1e-05"}, {0.0001, "0.0001"}, {0.00012345, "0.00012345"}, {1.5e-07, "1.5e-07"},
        {1e16, "1e+16"}, {9999999999999998.0, "9999999999999998.0"}, {1.2345e20, "1.2345e+20"},
        {1e100, "1e+100"}, {-2.5, "-2.5"}, {1797414188.2383683, "1797414188.2383683"},
        {0.30000000000000004, "0.30000000000000004"}, {123456789.0, "123456789.0"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    // Streaming the expected text names the failing case in the message.
    for (const auto& c : cases) EXPECT_EQ(format_double(c.v), c.text) << c.text;
}

TEST(JsonDouble, EveryFormReadsBackExactly) {
    for (double v : {0.1, 1.0 / 3, 2.0 / 3 * 1e-7, 6.02214076e23, 1e15 + 0.5, 4.35, 0.000123})
        EXPECT_EQ(std::stod(format_double(v)), v);
}

// Keys come out in insertion order, b before a, not sorted. Empty containers print as {} and [],
// and 2.0 keeps its ".0" inside arrays too.
TEST(JsonWire, SeparatorsOrderAndNesting) {
    bj::object o;
    o["b"] = 1;
    o["a"] = bj::array{1, 2.0, nullptr, true, false, "x"};
    o["e"] = bj::object{};
    o["f"] = bj::array{};
    o["n"] = bj::object{{"k", -7}};
    EXPECT_EQ(to_wire(o), R"({"b": 1, "a": [1, 2.0, null, true, false, "x"], "e": {}, "f": [], "n": {"k": -7}})");
    // An unsigned value above the int64 range prints as an exact integer, not as a double.
    EXPECT_EQ(to_wire(bj::value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

TEST(JsonWire, StringEscapes) {
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f)" "\x7f" R"(")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"Şarkı Türkçe", R"("\u015eark\u0131 T\u00fcrk\u00e7e")"},
        {"€", R"("\u20ac")"},
        {"😀", R"("\ud83d\ude00")"},
        {"\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
        {"bad\xC3(x", R"("bad\ufffd(x")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate is not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(to_wire(bj::value(c.in)), c.out) << c.out;
}

TEST(JsonFile, IndentTwoOneMemberPerLine) {
    bj::object o{{"rig_id", "R1"}, {"list", bj::array{1, 2}}, {"empty", bj::array{}}, {"obj", bj::object{{"ç", 1.0}}}};
    EXPECT_EQ(to_file_text(o),
              "{\n  \"rig_id\": \"R1\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": [],\n"
              "  \"obj\": {\n    \"\\u00e7\": 1.0\n  }\n}");
}

// Rejected inputs are empty text, an unclosed object, trailing text, a trailing comma, NaN and
// Infinity literals, numbers beyond double range (1e999, -1e400), invalid UTF-8 inside a string
// and single quotes. Whitespace around a lone value is accepted.
TEST(JsonParse, AcceptsDocumentsAndRejectsTheRest) {
    EXPECT_TRUE(kelvora::json::parse(R"({"a": [1, 2.5, "x"]})"));
    EXPECT_TRUE(kelvora::json::parse("  \"text\"  "));
    for (const char* bad : {"", "{", "{\"a\":1} x", "[1,]", "NaN", "Infinity", "[1e999]", "{\"a\": -1e400}",
                            "\"\xC3\x28\"", "{'a': 1}"})
        EXPECT_FALSE(kelvora::json::parse(bad)) << bad;
}

// Five thousand nested arrays must parse. Two hundred thousand unclosed brackets must fail, both
// without running out of stack.
TEST(JsonParse, DeepDocumentsParseWithoutCrashing) {
    std::string deep(5000, '[');
    deep += std::string(5000, ']');
    EXPECT_TRUE(kelvora::json::parse(deep));
    std::string too_deep(200000, '[');
    EXPECT_FALSE(kelvora::json::parse(too_deep));
}

TEST(JsonValues, GivenPresentAndTextForm) {
    using kelvora::json::is_given;
    using kelvora::json::is_present;
    using kelvora::json::text_form;
    const bj::value not_given[] = {nullptr, false, 0, 0.0, "", bj::array{}, bj::object{}};
    for (const auto& v : not_given) EXPECT_FALSE(is_given(&v)) << to_wire(v);
    const bj::value given[] = {true, 1, -1, 0.5, "0", bj::array{0}, bj::object{{"a", nullptr}}};
    for (const auto& v : given) EXPECT_TRUE(is_given(&v)) << to_wire(v);
    EXPECT_FALSE(is_present(nullptr));
    bj::value null_value = nullptr, zero = 0;
    EXPECT_FALSE(is_present(&null_value));
    EXPECT_TRUE(is_present(&zero));

    EXPECT_EQ(text_form(bj::value("abc")), "abc");
    EXPECT_EQ(text_form(bj::value(1080)), "1080");
    EXPECT_EQ(text_form(bj::value(1080.0)), "1080.0");
    EXPECT_EQ(text_form(bj::value(true)), "True");
    EXPECT_EQ(text_form(bj::value(nullptr)), "None");
}

TEST(JsonValues, NumberOf) {
    using kelvora::json::number_of;
    EXPECT_EQ(number_of(bj::value(3)), 3.0);
    EXPECT_EQ(number_of(bj::value(" 2.5 ")), 2.5);
    EXPECT_EQ(number_of(bj::value(true)), 1.0);
    EXPECT_FALSE(number_of(bj::value("abc")));
    EXPECT_FALSE(number_of(bj::value("nan")));
    EXPECT_FALSE(number_of(bj::value(bj::array{1})));
    EXPECT_FALSE(number_of(bj::value(nullptr)));
}

// std::strtod is the reference for correct rounding. Each value is then written, parsed and
// written again to prove that its text is a fixed point.
TEST(JsonParse, DoublesReadExactlyAndWriteBackTheSame) {
    // A fast imprecise decimal reader can be one unit in the last place off;
    // these read back through the writer must give the same text every time.
    for (const char* text : {"251591444449999999902", "0.30000000000000004441", "1797414188.2383683",
                             "2.2250738585072011e-308", "9007199254740993.0", "123456789012345678901234567890e-10",
                             "0.1e1", "-4.9406564584124654e-324"}) {
        auto v = kelvora::json::parse(text);
        ASSERT_TRUE(v) << text;
        ASSERT_TRUE(v->is_double()) << text;
        EXPECT_EQ(v->get_double(), std::strtod(text, nullptr)) << text;
        auto again = kelvora::json::parse(to_wire(*v));
        EXPECT_EQ(to_wire(*again), to_wire(*v)) << text;
    }
    // An integer literal too large for any integer type is read as a double, so it is written back
    // in exponent form.
    EXPECT_EQ(to_wire(*kelvora::json::parse("251591444449999999902")), "2.5159144445e+20");
}

// used reports how many characters the first value took: {"a": [1, 2]} is 13 characters, so the
// script text after it is never read.
TEST(JsonParse, PrefixStopsAfterOneValue) {
    std::size_t used = 0;
    auto v = kelvora::json::parse_prefix(R"({"a": [1, 2]};var x = {"b": 1};)", used);
    ASSERT_TRUE(v);
    EXPECT_EQ(used, 13u);
    EXPECT_FALSE(kelvora::json::parse_prefix(R"({"a": [1, 2)", used));
    std::string deep(300, '[');
    // The third argument caps nesting depth, so three hundred levels fail against a cap of one
    // hundred.
    EXPECT_FALSE(kelvora::json::parse_prefix(deep + std::string(300, ']'), used, 100));
}

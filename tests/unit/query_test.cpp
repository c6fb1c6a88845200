/*
 * Tests for query-string and text helpers: QueryParams splitting and lookup, percent decoding and
 * encoding, strict number parsing, and UTF-8 checking and repair. Exact strings are compared, so
 * the cases fix how malformed escapes and invalid bytes are handled.
 */
#include "util/query.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

using kelvora::QueryParams;

TEST(Query, PairsAsRoutesReadThem) {
    // Empty values and pairs without '=' are both dropped, '+' decodes to a space, and an empty
    // key with a value is kept.
    QueryParams p("speed=&rpm=1&title=a+b%20c&x&id=1&id=2&=v&empty=&q=%C5%9Far");
    EXPECT_EQ(p.get("speed"), nullptr) << "empty values are dropped";
    EXPECT_EQ(*p.get("rpm"), "1");
    EXPECT_EQ(*p.get("title"), "a b c");
    EXPECT_EQ(p.get("x"), nullptr) << "a pair without '=' is dropped";
    EXPECT_EQ(*p.get("id"), "1") << "first value wins";
    EXPECT_EQ(p.all("id"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(*p.get(""), "v");
    EXPECT_EQ(*p.get("q"), "şar");
    EXPECT_EQ(p.get_or("missing", "dflt"), "dflt");
}

// Because the empty value is dropped, the later a=2 becomes the first value that get returns.
TEST(Query, EmptyFirstValueThenRealValue) {
    QueryParams p("a=&a=2");
    ASSERT_NE(p.get("a"), nullptr);
    EXPECT_EQ(*p.get("a"), "2");
}

// A malformed escape stays as literal text. Decoded bytes that are not valid UTF-8 become U+FFFD
// (EF BF BD), one per maximal invalid subpart, so %C3%28 gives one replacement followed by '('.
TEST(Query, DecodingEdgeCases) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"%41%42", "AB"}, {"%4", "%4"}, {"%zz", "%zz"}, {"100%", "100%"}, {"a%2Bb", "a+b"},
        {"%FF", "\xEF\xBF\xBD"}, {"%C3", "\xEF\xBF\xBD"}, {"%C3%28", "\xEF\xBF\xBD("},
        {"%E2%82", "\xEF\xBF\xBD"}, {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(kelvora::decode_query_component(c.in), std::string(c.out)) << c.in;
    // %00 decodes to a real NUL byte, hence the length-3 std::string.
    EXPECT_EQ(kelvora::decode_query_component("a%00b"), std::string("a\0b", 3));
}

TEST(Query, LongQueryStringsPass) {
    std::string title(30000, 'x');
    QueryParams p("title=" + title + "&id=abc");
    EXPECT_EQ(p.get("title")->size(), 30000u);
    EXPECT_EQ(*p.get("id"), "abc");
}

TEST(Query, PercentEncode) {
    // The unreserved characters ~ - . _ pass through and UTF-8 is encoded byte by byte. The second
    // argument lists extra characters to keep, so '/' survives in the second call.
    EXPECT_EQ(kelvora::percent_encode("a b&c/ş~-._"), "a%20b%26c%2F%C5%9F~-._");
    EXPECT_EQ(kelvora::percent_encode("a/b", "/"), "a/b");
}

// Surrounding whitespace, one sign and a bare leading or trailing dot are accepted. Empty text,
// commas, hex, inf, nan, overflow and inner spaces give no value.
TEST(Numbers, ParseNumber) {
    using kelvora::parse_number;
    struct Case { const char* in; std::optional<double> out; };
    const Case cases[] = {
        {"12.5", 12.5}, {" 7 ", 7.0}, {"-3", -3.0}, {"+2", 2.0}, {"1e3", 1000.0}, {".5", 0.5}, {"5.", 5.0},
        {"", std::nullopt}, {" ", std::nullopt}, {"abc", std::nullopt}, {"1,5", std::nullopt},
        {"inf", std::nullopt}, {"nan", std::nullopt}, {"1e999", std::nullopt}, {"0x10", std::nullopt},
        {"++1", std::nullopt}, {"1 2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_number(c.in), c.out) << c.in;
}

// The whole trimmed text must be an integer. A decimal point or a value beyond the 64-bit range
// gives no result.
TEST(Numbers, ParseInteger) {
    using kelvora::parse_integer;
    EXPECT_EQ(parse_integer(" 42 "), 42);
    EXPECT_EQ(parse_integer("-1"), -1);
    EXPECT_FALSE(parse_integer("4.0"));
    EXPECT_FALSE(parse_integer("99999999999999999999"));
    EXPECT_FALSE(parse_integer(""));
}

// C0 AF is an overlong form, so each byte is its own maximal subpart and gets its own replacement.
TEST(Utf8, SanitizeReplacesMaximalSubparts) {
    EXPECT_EQ(kelvora::sanitize_utf8("ok\xC3\xA7"), "ok\xC3\xA7");
    EXPECT_EQ(kelvora::sanitize_utf8("\xE2\x82x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(kelvora::sanitize_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_FALSE(kelvora::is_valid_utf8("\xED\xA0\x80"));
    EXPECT_TRUE(kelvora::is_valid_utf8("\xF0\x9F\x98\x80"));
}

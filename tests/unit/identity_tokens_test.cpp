/*
 * Checks session code derivation and the token helpers. A code is "AC-" followed by five base-30
 * symbols taken from a number that is built from an HMAC-SHA256 digest. The key is the fingerprint
 * text, and the message joins the rig id and the session id with a colon. Known vectors pin the
 * whole chain. Separate tests pin the digit mapping, the alphabet coverage, the unpadded URL-safe
 * base64 lengths and the lower-case hex output.
 */
#include "identity/tokens.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace kelvora::identity;

namespace {

// HMAC digests computed with `openssl dgst -sha256 -hmac <fingerprint>` over
// "<rig id>:<session id>"; codes from the digests' first four bytes in base 30.
struct DeriveCase {
    const char* fingerprint;
    const char* rig_id;
    const char* session_id;
    const char* code;
};

// Used as key text only; its characters are not interpreted by these tests.
constexpr const char* FP = "aaf1c7d0c3e04b7a9f5f4c1e2d3b4a5968776655443322110ffeeddccbbaa998";
constexpr const char* RIG = "5e2f7c1a9b3d4e6f8a0b1c2d3e4f5a6b";

const DeriveCase derive_cases[] = {
    {FP, RIG, "AbCdEfGhIjKlMnOpQrStUv", "AC-SMSY8"},  // a076c24a...
    {FP, RIG, "x", "AC-DNXNZ"},                       // ef8c473b...
    {FP, RIG, "_-_-_-_-", "AC-S6VNR"},                // cbe4ac04...
    {"k", "r", "", "AC-K9A2V"},                       // 7799c551... (empty session id)
};

// Accepts exactly eight characters: the "AC-" prefix and five symbols, each of which must appear
// in CROCKFORD_CHARS.
bool all_in_alphabet(const std::string& code) {
    if (code.size() != 8 || code.rfind("AC-", 0) != 0) return false;
    for (char c : code.substr(3))
        if (CROCKFORD_CHARS.find(c) == std::string_view::npos) return false;
    return true;
}

}  // namespace

TEST(SessionCode, KnownVectors) {
    for (const DeriveCase& c : derive_cases) {
        // Each row's session id is streamed on failure, so an empty id shows up as a blank.
        EXPECT_EQ(derive_session_slug(c.fingerprint, c.rig_id, c.session_id), c.code) << c.session_id;
        // A pure function: the same inputs give the same code.
        EXPECT_EQ(derive_session_slug(c.fingerprint, c.rig_id, c.session_id), c.code);
    }
}

// Upper-casing changes the key bytes fed to the HMAC, so the code must differ from the lower-case
// vector for "x".
TEST(SessionCode, KeyIsTheFingerprintTextNotItsBytes) {
    // Upper-case hex spells the same bytes but is another key text.
    std::string upper = FP;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_NE(derive_session_slug(upper, RIG, "x"), "AC-DNXNZ");
}

// The last symbol is the least significant digit: 0 gives all '2', so '2' is digit zero; 29 gives
// a final 'Z'; 30 carries into the fourth place as '3'. Only the low five digits are kept, so 30^5
// wraps back to "AC-22222".
TEST(SessionCode, BaseThirtyDigits) {
    struct {
        std::uint32_t n;
        const char* code;
    } cases[] = {
        {0, "AC-22222"},
        {29, "AC-2222Z"},
        {30, "AC-22232"},
        {30u * 30 * 30 * 30 * 30 - 1, "AC-ZZZZZ"},
        {30u * 30 * 30 * 30 * 30, "AC-22222"},  // the sixth digit is dropped
        {0xFFFFFFFFu, "AC-REVWH"},
    };
    for (const auto& c : cases) EXPECT_EQ(session_code_from_number(c.n), c.code) << c.n;
}

// 400 random codes give 2000 symbols, enough to reach all 30. The six excluded characters 0, 1, I,
// L, O and U must never appear.
TEST(SessionCode, EverySymbolFromTheAlphabet) {
    std::set<char> seen;
    for (int i = 0; i < 400; ++i) {
        std::string code = derive_session_slug(FP, RIG, random_urlsafe_token(8));
        ASSERT_TRUE(all_in_alphabet(code)) << code;
        for (char c : code.substr(3)) seen.insert(c);
    }
    EXPECT_EQ(seen.size(), 30u) << "2000 symbols should reach all 30";
    for (char c : std::string("01ILOU")) EXPECT_EQ(seen.count(c), 0u) << c;
}

// Without padding, 1, 2 and 3 input bytes give 2, 3 and 4 characters, so 16 bytes give 22
// characters and 32 bytes give 43. Bytes FB FF show that '-' and '_' stand for 62 and 63.
TEST(Tokens, UrlSafeBase64WithoutPadding) {
    EXPECT_EQ(urlsafe_base64(std::string("\xfb\xff", 2)), "-_8");
    EXPECT_EQ(urlsafe_base64("f"), "Zg");
    EXPECT_EQ(urlsafe_base64("fo"), "Zm8");
    EXPECT_EQ(urlsafe_base64("foo"), "Zm9v");
    EXPECT_EQ(urlsafe_base64(""), "");
    for (int i = 0; i < 50; ++i) {
        std::string id = random_urlsafe_token(16), key = random_urlsafe_token(32);
        EXPECT_EQ(id.size(), 22u);
        EXPECT_EQ(key.size(), 43u);
        for (char c : id + key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
    }
    EXPECT_NE(random_urlsafe_token(16), random_urlsafe_token(16));
}

// Two lower-case characters per byte, leading zeros kept; random_hex(n) therefore returns 2n
// characters.
TEST(Tokens, LowerHex) {
    EXPECT_EQ(hex_lower(std::string("\x00\xab\xff", 3)), "00abff");
    std::string rig = random_hex(16), fp = random_hex(32);
    EXPECT_EQ(rig.size(), 32u);
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_EQ(rig.find_first_not_of("0123456789abcdef"), std::string::npos);
}

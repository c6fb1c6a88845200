/*
 * Supplies random bytes from OpenSSL, their hex and URL-safe Base64 forms, an HMAC-SHA256 helper
 * and the session code. derive_session_slug chains these: HMAC over the rig id and session id,
 * four digest bytes to a number, five base-30 symbols from it, and a random hex code when anything
 * throws.
 */
#include "identity/tokens.hpp"

#include "util/log.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cctype>
#include <random>
#include <stdexcept>

namespace kelvora::identity {

std::string secure_random_bytes(std::size_t count) {
    std::string out(count, '\0');
    // A count of 0 returns an empty string without calling RAND_bytes.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("secure random source failed");
    return out;
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

std::string urlsafe_base64(std::string_view bytes) {
    // The extra byte takes the NUL that EVP_EncodeBlock writes. Example: 8 bytes encode to 12
    // characters ending in one "=", so an 8-byte token has 11 characters; 16 bytes give 22 and 32
    // give 43.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

std::string random_hex(std::size_t count) {
    return hex_lower(secure_random_bytes(count));
}

std::string random_urlsafe_token(std::size_t count) {
    return urlsafe_base64(secure_random_bytes(count));
}

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view message) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    // An empty view may carry a null pointer, which HMAC() can take for a failure.
    static constexpr unsigned char none = 0;
    const void* k = key.empty() ? &none : static_cast<const void*>(key.data());
    const unsigned char* data = message.empty() ? &none : reinterpret_cast<const unsigned char*>(message.data());
    // A digest length other than 32 bytes also counts as failure.
    if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), data, message.size(), digest.data(), &length) ||
        length != digest.size())
        throw std::runtime_error("HMAC-SHA256 failed");
    return digest;
}

std::string session_code_from_number(std::uint32_t n) {
    std::string symbols(5, ' ');
    // Fills from the last symbol backwards. Example: n = 31 gives index 1 ('3'), then n = 1 gives
    // '3', then zeros give '2', so "AC-22233". Only n mod 24,300,000 (30 to the 5th) shapes the
    // result.
    for (int i = 4; i >= 0; --i) {
        symbols[static_cast<std::size_t>(i)] = CROCKFORD_CHARS[n % 30];
        n /= 30;
    }
    return "AC-" + symbols;
}

namespace {

std::string fallback_code() {
    std::string bytes;
    try {
        bytes = secure_random_bytes(2);
    } catch (const std::exception&) {
        // Reached only when OpenSSL's source fails; std::random_device supplies the two bytes.
        std::random_device rd;
        unsigned v = rd();
        bytes = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
    }
    std::string code = "AC-" + hex_lower(bytes);
    // Upper-cases the hex digits and leaves "AC-" as it is, so bytes 0x0a 0xff give "AC-0AFF".
    for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return code;
}

}  // namespace

std::string derive_session_slug(std::string_view fingerprint, std::string_view rig_id, std::string_view session_id) {
    try {
        std::string message;
        message.reserve(rig_id.size() + 1 + session_id.size());
        message.append(rig_id).append(":").append(session_id);
        auto d = hmac_sha256(fingerprint, message);
        std::uint32_t n = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
        return session_code_from_number(n);
    } catch (const std::exception& e) {
        log_debug(std::string("[Identity] session code derivation failed: ") + e.what());
        return fallback_code();
    }
}

}  // namespace kelvora::identity

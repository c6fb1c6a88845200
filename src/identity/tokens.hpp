#pragma once
// Secure random tokens and the session code derivation.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvora::identity {

// The session code alphabet: digits 2-9 and capitals without I, L, O, U.
inline constexpr std::string_view CROCKFORD_CHARS = "23456789ABCDEFGHJKMNPQRSTVWXYZ";

// `count` bytes from OpenSSL's secure random source. Throws when it fails.
std::string secure_random_bytes(std::size_t count);

std::string hex_lower(std::string_view bytes);
// URL-safe Base64 ("-" and "_"), without trailing "=".
std::string urlsafe_base64(std::string_view bytes);

// Fresh random tokens: `count` bytes as lower-case hex, or as URL-safe Base64.
std::string random_hex(std::size_t count);
std::string random_urlsafe_token(std::size_t count);

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view message);

// "AC-" and the lowest five base-30 digits of n, most significant first.
std::string session_code_from_number(std::uint32_t n);

// HMAC-SHA256 keyed with the fingerprint's text over "<rig_id>:<session_id>";
// the digest's first four bytes (big-endian) give the code. Never throws: a
// failure gives "AC-" and four random upper-case hex digits.
std::string derive_session_slug(std::string_view fingerprint, std::string_view rig_id, std::string_view session_id);

}  // namespace kelvora::identity

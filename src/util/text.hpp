#pragma once
// Number and text helpers shared by the routes.
#include <optional>
#include <string>
#include <string_view>

namespace kelvora {

// A decimal number in a text: surrounding blanks allowed, optional sign,
// fraction and exponent. Non-finite values ("inf", "nan", overflow) are refused.
std::optional<double> parse_number(std::string_view text);

// A whole number in a text (surrounding blanks and a sign allowed), nothing else.
std::optional<long long> parse_integer(std::string_view text);

std::string_view trim(std::string_view text);

// Decodes UTF-8, replacing every invalid sequence with U+FFFD (maximal subparts,
// as the common decoders do).
std::string sanitize_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Decodes UTF-8, dropping every invalid sequence (the same maximal subparts).
std::string drop_invalid_utf8(std::string_view bytes);

// Seconds since the epoch, wall clock.
double now_seconds();

}  // namespace kelvora

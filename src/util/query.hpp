#pragma once
// Query strings as the routes read them: pairs split at '&', '+' as a space,
// percent escapes decoded as UTF-8 (invalid sequences become U+FFFD), pairs
// without '=' or with an empty value dropped.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora {

class QueryParams {
public:
    QueryParams() = default;
    explicit QueryParams(std::string_view raw_query);

    // First value of the parameter; nullptr when it was never sent with a
    // non-empty value.
    const std::string* get(std::string_view name) const;
    std::string get_or(std::string_view name, std::string_view fallback) const;
    // All values of the parameter, in order of appearance.
    std::vector<std::string> all(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// Percent-decoding with '+' as space; invalid UTF-8 becomes U+FFFD.
std::string decode_query_component(std::string_view text);
// Percent-decoding alone ('+' stays unless plus_is_space); invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// Percent-encoding of a query value: letters, digits and "-._~" stay, everything
// else (space included) becomes %XX.
std::string percent_encode(std::string_view text, std::string_view keep = "");

}  // namespace kelvora

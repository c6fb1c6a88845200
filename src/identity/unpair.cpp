/*
 * Matches a request's device token or list position to a key of the trusted devices object, and
 * offers percent decoding to the pairing routes.
 */
#include "identity/data_files.hpp"
#include "identity/routes.hpp"
#include "util/query.hpp"
#include "util/text.hpp"

namespace kelvora::identity {

namespace bj = boost::json;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The 1-based position that `index` names, when it is digits only.
std::optional<std::size_t> position_of(std::string_view index) {
    // At most 18 digits keeps n below 10^18, within a 64-bit std::size_t.
    if (index.empty() || index.size() > 18) return std::nullopt;
    std::size_t n = 0;
    for (char c : index) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

}  // namespace

std::string percent_unquote(std::string_view text) { return percent_decode(text); }

std::optional<std::string> find_unpair_key(const bj::object& devices, std::string_view token, std::string_view index) {
    if (!token.empty()) {
        if (devices.contains(token)) return std::string(token);
        const std::string lowered = unicode_lower(token);
        // A single pass tests each key against all three loose rules, so the first key in object
        // order meeting any of them wins; the prefix tests use the key untrimmed and with case as
        // given.
        for (const auto& [key, entry] : devices) {
            if (unicode_lower(trim(key)) == lowered || starts_with(key, token) || starts_with(token, key))
                return std::string(key);
        }
    }
    // Tried only when the token is empty or matched nothing; index "2" picks the second entry in
    // object order, and "0" picks none.
    if (auto pos = position_of(index); pos && *pos >= 1 && *pos <= devices.size())
        return std::string(devices.begin()[static_cast<std::ptrdiff_t>(*pos - 1)].key());
    return std::nullopt;
}

}  // namespace kelvora::identity

// GET /api/unpair decodes its token a second time and matches it against the
// stored tokens by case, beginnings and position. Input: "<token>\n<index>".
#include "identity/routes.hpp"
#include "util/text.hpp"

#include <boost/json/parse.hpp>

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const boost::json::object devices =
        boost::json::parse(R"({"AbcToken": {}, "abd-2": {}, " Sp\u0130ced ": {}, "": {}, "zeta": 1})").as_object();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t nl = text.find('\n');
    std::string_view raw_token = text.substr(0, nl);
    std::string_view index = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::string token = kelvora::identity::percent_unquote(kelvora::sanitize_utf8(raw_token));
    if (!kelvora::is_valid_utf8(token)) __builtin_trap();
    auto key = kelvora::identity::find_unpair_key(devices, kelvora::trim(token), kelvora::trim(index));
    if (key && !devices.contains(*key)) __builtin_trap();
    return 0;
}

// Query strings come straight from the network on every GET.
#include "util/query.hpp"
#include "util/text.hpp"

#include <cstdint>
#include <string_view>

// Every name and value that QueryParams yields from arbitrary bytes must be valid UTF-8, or the
// fuzzer traps. Each value must also get through both number parsers without crashing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kelvora::QueryParams params(text);
    for (const auto& [name, value] : params.pairs()) {
        if (!kelvora::is_valid_utf8(name) || !kelvora::is_valid_utf8(value)) __builtin_trap();
        (void)kelvora::parse_number(value);
        (void)kelvora::parse_integer(value);
    }
    return 0;
}

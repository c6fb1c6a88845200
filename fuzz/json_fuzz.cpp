// Command bodies and stored files are parsed, written back and parsed again:
// the writer's output must always read back to the same value.
#include "util/json.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = kelvora::json::parse(text);
    if (!value) return 0;
    std::string wire = kelvora::json::to_wire(*value);
    auto again = kelvora::json::parse(wire);
    if (!again || kelvora::json::to_wire(*again) != wire) __builtin_trap();
    auto file = kelvora::json::parse(kelvora::json::to_file_text(*value));
    if (!file || kelvora::json::to_wire(*file) != wire) __builtin_trap();
    return 0;
}

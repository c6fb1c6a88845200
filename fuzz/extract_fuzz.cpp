// Pages of the video site are outside input: the marker search, the one-value
// decode and the item walk must fail in order on anything, never crash.
#include "catalogue/extract.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view page(reinterpret_cast<const char*>(data), size);
    if (auto root = kelvora::catalogue::extract_yt_initial_data(page)) (void)kelvora::catalogue::parse_items_from_json(*root);
    return 0;
}

// Range headers from the in-game player and format lists from the extractor.
#include "hd/routes.hpp"
#include "hd/streams.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <string_view>

// Each input is tried as a Range header against four file sizes. For any nonzero size the range
// must lie inside the file with start no greater than end, or the fuzzer traps; size 0 only has to
// not crash. Text that parses as a JSON array also goes through stream picking at two qualities.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::int64_t file_size : {0LL, 1LL, 65536LL, 200000000LL}) {
        auto r = kelvora::hd::parse_byte_range(text, file_size);
        if (file_size > 0 && (r.start < 0 || r.end >= file_size || r.start > r.end)) __builtin_trap();
    }
    if (auto formats = kelvora::json::parse(text); formats && formats->is_array()) {
        (void)kelvora::hd::pick_streams(formats->get_array(), "1080", true);
        (void)kelvora::hd::pick_streams(formats->get_array(), "720", false);
    }
    return 0;
}

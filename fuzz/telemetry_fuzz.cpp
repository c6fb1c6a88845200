// The cockpit poll's query and the simulator's odometer file are outside input.
#include "core/odometer.hpp"
#include "core/telemetry.hpp"
#include "util/json.hpp"
#include "util/query.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t split = text.find('\n');
    std::string_view query = text.substr(0, split);
    std::string_view file = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
    try {
        auto record = kelvora::build_telemetry(kelvora::QueryParams(query), [&](std::string_view car) {
            return kelvora::match_odometer_line(file, car).value_or(0.0);
        });
        if (record) (void)kelvora::json::to_wire(*record);
    } catch (const std::exception&) {
        // A value that does not convert fails the poll with 500: expected.
    }
    return 0;
}

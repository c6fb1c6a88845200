// Any JSON object a phone sends goes through the intake and the media poll.
#include "core/app.hpp"
#include "core/intake.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = kelvora::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value || !value->is_object()) return 0;
    kelvora::App app(kelvora::AppConfig{});
    kelvora::queue_incoming_command(app, value->get_object());
    (void)kelvora::json::to_wire(app.server_state.to_json());
    return 0;
}

#pragma once
#include <string_view>

namespace kelvora {

// Every diagnostic goes through here and is discarded: the server writes no log.
// Messages carry a bracketed tag ("[Identity] ...").
inline void log_debug(std::string_view /*message*/) {}

}  // namespace kelvora

#pragma once
// Route registration of identity and pairing.
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kelvora {
class App;
namespace http {
class RouteTable;
}
}  // namespace kelvora

namespace kelvora::identity {

struct IdentityServices;

// GET /api/approve_pairing, /api/reject_pairing, /api/unpair, /api/clear_trusted,
// /api/unpair_all, /api/trusted_devices, /api/toggle_lock; POST /api/unpair.
void register_pairing_routes(http::RouteTable& routes, App& app, IdentityServices& services);

// GET /qr.png, /api/qr.png, /api/regenerate_code, /api/set_mode.
void register_qr_routes(http::RouteTable& routes, App& app, IdentityServices& services);

// The key that GET /api/unpair removes, by the first rung that finds one: the
// token exactly; the first key equal to it ignoring case (key trimmed), or
// starting with it, or that it starts with; the entry at the 1-based `index`.
// `token` and `index` come already decoded and trimmed.
std::optional<std::string> find_unpair_key(const boost::json::object& devices, std::string_view token,
                                           std::string_view index);

// Percent escapes decoded once (a "+" stays), invalid UTF-8 replaced by U+FFFD.
std::string percent_unquote(std::string_view text);

}  // namespace kelvora::identity

#pragma once
// Route registration of the session core.
namespace kelvora {
class App;
namespace http { class RouteTable; }

// POST /api/command, GET /api/wake_check, GET /api/poll.
void register_command_routes(http::RouteTable& routes, App& app);

}  // namespace kelvora

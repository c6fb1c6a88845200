#pragma once
// Route registration of the session core.
namespace kelvora {
class App;
namespace http { class RouteTable; }

// POST /api/command, GET /api/wake_check, GET /api/poll.
void register_command_routes(http::RouteTable& routes, App& app);

// GET /api/cockpit_poll and its alias /api/poll_cockpit.
void register_telemetry_routes(http::RouteTable& routes, App& app);

// GET /api/state and GET /api/probe.
void register_status_routes(http::RouteTable& routes, App& app);

}  // namespace kelvora

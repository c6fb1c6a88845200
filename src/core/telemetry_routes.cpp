// GET /api/cockpit_poll (also /api/poll_cockpit): the game's telemetry report,
// which also fetches the next cockpit command.
#include "core/app.hpp"
#include "core/odometer.hpp"
#include "core/routes.hpp"
#include "core/telemetry.hpp"
#include "http/route_table.hpp"

#include <exception>

namespace kelvora {

namespace bj = boost::json;

namespace {

double odometer_km(std::string_view car_id) {
    return find_odometer_km(simulator_documents_dirs(), car_id);
}

// The record and the odometer file are built before state_lock is taken, so the
// lock covers only the in-memory update. A malformed value still marks the game
// online, but changes no record and hands out no command.
http::Reply cockpit_poll(App& app, const http::Request& req) {
    std::optional<bj::object> record;
    std::exception_ptr failure;
    try {
        record = build_telemetry(req.params, odometer_km);
    } catch (...) {
        failure = std::current_exception();
    }

    bj::value command = nullptr, data = nullptr;
    {
        std::lock_guard lock(app.state_lock);
        ServerState& s = app.server_state;
        const double now = app.now();  // under the lock, so the times follow the order of the updates
        s.last_telem_poll = now;
        s.last_telemetry_at = now;
        s.game_online = true;
        if (!failure) {
            if (record) {
                // The previous record leaves in `record` and is freed after the lock.
                s.telemetry.swap(record);
                ++s.telemetry_sequence;
            }
            if (!app.cockpit_command_queue.empty()) {
                bj::object cmd = std::move(app.cockpit_command_queue.front());
                app.cockpit_command_queue.pop_front();
                if (const bj::value* a = cmd.if_contains("action")) command = *a;
                data = std::move(cmd);
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
    return http::json_reply(bj::object{{"command", std::move(command)}, {"data", std::move(data)}});
}

}  // namespace

void register_telemetry_routes(http::RouteTable& routes, App& app) {
    auto handler = [&app](const http::Request& r) { return cockpit_poll(app, r); };
    routes.get("/api/cockpit_poll", handler);
    routes.get("/api/poll_cockpit", handler);
}

}  // namespace kelvora

// GET /api/state and GET /api/probe: the rig's state for clients without a
// WebSocket.
#include "core/app.hpp"
#include "core/routes.hpp"
#include "http/route_table.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <string_view>
#include <vector>

namespace kelvora {

namespace bj = boost::json;

namespace {

constexpr double CONTACT_WINDOW = 5.0;   // seconds a game or phone counts as connected
constexpr std::size_t STATE_HISTORY = 15;

// Plain substring tests on the raw query: "source=game" wins, then a loopback
// client is the game unless it names itself a phone.
bool asked_by_game(std::string_view query, std::string_view client) {
    if (query.find("source=game") != std::string_view::npos) return true;
    bool loopback = client == "127.0.0.1" || client == "localhost" || client == "::1";
    return loopback && query.find("source=phone") == std::string_view::npos;
}

struct CloudView {
    std::int64_t phones_count = 0;
    bool connected = false;
    std::string url;
};

CloudView read_cloud(App& app) {
    return app.cloud_state.with([](const CloudState& c) { return CloudView{c.phones_count, c.connected, c.url}; });
}

// Everything /api/state shows from state_lock's records, taken at one moment.
struct StateSnapshot {
    ServerState state;
    std::vector<PlayHistoryEntry> history;
    bool game_connected = false;
    bool phone_connected = false;
};

StateSnapshot take_snapshot(App& app, bool from_game, std::int64_t phones_count) {
    StateSnapshot snap;
    std::lock_guard lock(app.state_lock);
    ServerState& s = app.server_state;
    double now = app.now();
    if (!from_game) s.last_phone_ping = now;
    snap.game_connected = now - s.last_game_ping < CONTACT_WINDOW;
    snap.phone_connected = phones_count > 0 || now - s.last_phone_ping < CONTACT_WINDOW;
    snap.state = s;
    std::size_t n = std::min(app.play_history.size(), STATE_HISTORY);
    snap.history.assign(app.play_history.begin(), app.play_history.begin() + static_cast<std::ptrdiff_t>(n));
    return snap;
}

http::Reply state(App& app, const http::Request& req) {
    const bool from_game = asked_by_game(req.query, req.client_address);
    const CloudView cloud = read_cloud(app);
    const std::string slug = app.session_slug.copy();
    StateSnapshot snap = take_snapshot(app, from_game, cloud.phones_count);
    const ServerState& s = snap.state;

    bj::array history;
    history.reserve(snap.history.size());
    for (const PlayHistoryEntry& e : snap.history) history.push_back(e.to_json());

    bj::object o;
    o.reserve(20 + (s.telemetry ? s.telemetry->size() : 0));
    o.emplace("connected", snap.game_connected);
    o.emplace("game_connected", snap.game_connected);
    o.emplace("phone_connected", snap.phone_connected);
    o.emplace("phones_count", cloud.phones_count);
    o.emplace("cloud_connected", cloud.connected);
    o.emplace("connection_mode", s.connection_mode);
    o.emplace("rig_id", app.identity.rig_id);
    o.emplace("session_id", app.identity.session_id);
    o.emplace("session_slug", slug);
    o.emplace("url", cloud.url);
    o.emplace("playing", s.playing);
    o.emplace("time", s.time);
    o.emplace("duration", s.duration);
    o.emplace("title", s.title);
    o.emplace("channel", s.channel);
    o.emplace("id", s.id);
    o.emplace("thumbnail", s.id.empty() ? std::string() : standard_thumbnail_url(s.id));
    o.emplace("volume", s.volume);
    o.emplace("video_quality", s.video_quality);
    o.emplace("history", std::move(history));
    if (s.telemetry)
        for (const auto& m : *s.telemetry) o[m.key()] = m.value();
    return http::json_reply(o);
}

http::Reply probe(App& app) {
    const CloudView cloud = read_cloud(app);
    return http::json_reply(bj::object{{"status", "online"},
                                       {"rig_id", app.identity.rig_id},
                                       {"session_id", app.identity.session_id},
                                       {"session_slug", app.session_slug.copy()},
                                       {"car_name", "Assetto Corsa"},
                                       {"url", cloud.url},
                                       {"time", app.now()}});
}

}  // namespace

void register_status_routes(http::RouteTable& routes, App& app) {
    routes.get("/api/state", [&app](const http::Request& r) { return state(app, r); });
    routes.get("/api/probe", [&app](const http::Request&) { return probe(app); });
}

}  // namespace kelvora

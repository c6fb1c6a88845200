// GET /api/state and GET /api/probe: the rig's state for clients without a
// WebSocket.
#include "core/app.hpp"
#include "core/routes.hpp"
#include "http/route_table.hpp"
#include "util/json.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

namespace bj = boost::json;

namespace {

constexpr double CONTACT_WINDOW = 5.0;  // seconds a game or phone counts as connected
// At most this many play_history entries, taken from its front, go into the /api/state reply.
constexpr std::size_t STATE_HISTORY = 15;

// Plain substring tests on the raw query: "source=game" wins, then a loopback
// client is the game unless it names itself a phone.
bool asked_by_game(std::string_view query, std::string_view client) {
    if (query.find("source=game") != std::string_view::npos) return true;
    // Only these three exact client texts count as loopback, so any other spelling of a local
    // address is treated as a remote client.
    bool loopback = client == "127.0.0.1" || client == "localhost" || client == "::1";
    return loopback && query.find("source=phone") == std::string_view::npos;
}

// The three gateway fields both routes show, copied out so that the Guarded access covers only the
// copy.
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

// Reads the records and updates them under one hold of state_lock, so the connection flags, the
// state copy and the history all come from the same moment.
StateSnapshot take_snapshot(App& app, bool from_game, std::int64_t phones_count) {
    StateSnapshot snap;
    std::lock_guard lock(app.state_lock);
    ServerState& s = app.server_state;
    double now = app.now();
    // A request not from the game refreshes the phone ping before the test below, so a phone that
    // keeps polling keeps itself shown as connected.
    if (!from_game) s.last_phone_ping = now;
    // Strict window: with a game ping at t=100, the game counts as connected until now reaches
    // 105.
    snap.game_connected = now - s.last_game_ping < CONTACT_WINDOW;
    // Any phone known to the gateway marks the phone as connected, even when no local request has
    // come recently.
    snap.phone_connected = phones_count > 0 || now - s.last_phone_ping < CONTACT_WINDOW;
    snap.state = s;
    // The first n entries in stored order: 40 entries give 15, and 3 give 3.
    std::size_t n = std::min(app.play_history.size(), STATE_HISTORY);
    snap.history.assign(app.play_history.begin(), app.play_history.begin() + static_cast<std::ptrdiff_t>(n));
    return snap;
}

// The reply's JSON text, written member by member in wire form: the poll rate of
// phones makes this route hot, and a tree of values per request is pure overhead.
class WireObject {
public:
    // The opening brace makes the buffer one character long, and name() uses that length to tell
    // whether a comma is needed.
    WireObject() { out_.push_back('{'); }
    WireObject& add(std::string_view key, bool v) { return raw(key, v ? "true" : "false"); }
    // Written as a plain integer, so a 64-bit count keeps every digit.
    WireObject& add(std::string_view key, std::int64_t v) { return raw(key, std::to_string(v)); }
    WireObject& add(std::string_view key, double v) {
        name(key);
        json::append_double(out_, v);
        return *this;
    }
    WireObject& add(std::string_view key, std::string_view v) {
        name(key);
        json::append_string(out_, v);
        return *this;
    }
    WireObject& add(std::string_view key, const char* v) { return add(key, std::string_view(v)); }
    WireObject& add(std::string_view key, const bj::value& v) {
        name(key);
        json::append_wire(out_, v);
        return *this;
    }
    WireObject& raw(std::string_view key, std::string_view wire) {
        name(key);
        out_ += wire;
        return *this;
    }
    std::string finish() {
        out_.push_back('}');
        // The buffer is moved out, so each WireObject produces exactly one object and finish must
        // be its last call.
        return std::move(out_);
    }

private:
    void name(std::string_view key) {
        // More than the lone '{' means a member has already been written, so a separator goes
        // before this key.
        if (out_.size() > 1) out_ += ", ";
        json::append_string(out_, key);
        out_ += ": ";
    }
    std::string out_;
};

// Writes the same five members as PlayHistoryEntry::to_json, without building a JSON tree; the
// comma rule is the same as in WireObject::name.
std::string history_wire(const std::vector<PlayHistoryEntry>& history) {
    std::string out = "[";
    for (const PlayHistoryEntry& e : history) {
        if (out.size() > 1) out += ", ";
        out += WireObject()
                   .add("id", e.id)
                   .add("title", e.title)
                   .add("channel", e.channel)
                   .add("thumbnail", e.thumbnail)
                   .add("played_at", e.played_at)
                   .finish();
    }
    out += "]";
    return out;
}

// The gateway view and the slug are copied before take_snapshot takes state_lock, so no other lock
// is acquired while state_lock is held here.
http::Reply state(App& app, const http::Request& req) {
    const bool from_game = asked_by_game(req.query, req.client_address);
    const CloudView cloud = read_cloud(app);
    const std::string slug = app.session_slug.copy();
    const StateSnapshot snap = take_snapshot(app, from_game, cloud.phones_count);
    const ServerState& s = snap.state;

    WireObject o;
    // "connected" and "game_connected" carry the same game test.
    o.add("connected", snap.game_connected)
        .add("game_connected", snap.game_connected)
        .add("phone_connected", snap.phone_connected)
        .add("phones_count", cloud.phones_count)
        .add("cloud_connected", cloud.connected)
        .add("connection_mode", s.connection_mode)
        .add("rig_id", app.identity.rig_id)
        .add("session_id", app.identity.session_id)
        .add("session_slug", slug)
        .add("url", cloud.url)
        .add("playing", s.playing)
        .add("time", s.time)
        .add("duration", s.duration)
        .add("title", s.title)
        .add("channel", s.channel)
        .add("id", s.id)
        .add("thumbnail", s.id.empty() ? std::string() : standard_thumbnail_url(s.id))
        .add("volume", s.volume)
        .add("video_quality", s.video_quality)
        .raw("history", history_wire(snap.history));
    // No telemetry field shares a name with the fields above.
    if (s.telemetry)
        for (const auto& m : *s.telemetry) o.add(m.key(), m.value());
    // The text is already complete JSON and is sent as written, without being parsed again.
    return http::json_text_reply(o.finish());
}

// Unlike state, it neither takes state_lock nor refreshes the phone ping. "time" is the clock at
// the moment of the reply.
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

// Both handlers hold `app` by reference, so app must outlive every use of the route table.
void register_status_routes(http::RouteTable& routes, App& app) {
    routes.get("/api/state", [&app](const http::Request& r) { return state(app, r); });
    routes.get("/api/probe", [&app](const http::Request&) { return probe(app); });
}

}  // namespace kelvora

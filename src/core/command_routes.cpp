/*
 * Serves the endpoints between the phone and the game-side player. Phone commands enter through
 * queue_incoming_command, and the player's polls report playback state and take one queued command
 * each. Every handler works on App's shared fields under state_lock and builds its JSON reply
 * after releasing it. The media queue is served before the cockpit queue, and a waiting play
 * command keeps a poll's report from overwriting the state that play command already set.
 */
#include "core/app.hpp"
#include "core/intake.hpp"
#include "core/routes.hpp"
#include "http/route_table.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <stdexcept>

namespace kelvora {

namespace bj = boost::json;

namespace {

http::Reply post_command(App& app, const http::Request& req) {
    std::optional<bj::value> body = json::parse(req.body);
    if (!body || !body->is_object()) throw std::invalid_argument("command body is not a JSON object");
    bj::object& cmd = body->get_object();
    bj::value action = nullptr;
    // The name is read before cmd is moved into the intake so the reply can echo it; command is
    // the fallback, and null is echoed when neither is given.
    if (const bj::value* a = cmd.if_contains("action"); json::is_given(a)) action = *a;
    else if (const bj::value* c = cmd.if_contains("command"); json::is_given(c)) action = *c;

    queue_incoming_command(app, std::move(cmd));
    bj::object state;
    {
        std::lock_guard lock(app.state_lock);
        state = app.server_state.to_json();
    }
    return http::json_reply(bj::object{{"status", "ok"}, {"action", std::move(action)}, {"state", std::move(state)}});
}

http::Reply wake_check(App& app) {
    bool waiting;
    std::string app_name = "youtube";
    {
        std::lock_guard lock(app.state_lock);
        app.server_state.last_game_ping = app.now();
        app.server_state.connected = true;
        // wake and has_cmds report the same flag. app comes from the first queued command that
        // names one, youtube otherwise, and only the media queue is looked at.
        waiting = !app.command_queue.empty();
        for (const bj::object& cmd : app.command_queue) {
            if (const bj::value* a = cmd.if_contains("app"); json::is_given(a)) {
                app_name = json::text_form(*a);
                break;
            }
        }
    }
    return http::json_reply(bj::object{{"wake", waiting}, {"has_cmds", waiting}, {"app", app_name}});
}

double number_param(const QueryParams& p, std::string_view name) {
    const std::string* v = p.get(name);
    if (!v) return 0.0;
    auto n = parse_number(*v);
    // A missing parameter reads as 0, while a present but non-numeric one throws.
    if (!n) throw std::invalid_argument("parameter is not a number: " + std::string(name));
    return *n;
}

bool play_command_waits(const std::deque<bj::object>& queue) {
    for (const bj::object& cmd : queue) {
        const bj::value* a = cmd.if_contains("action");
        if (a && a->is_string() && (a->get_string() == "play_id" || a->get_string() == "play_url")) return true;
    }
    return false;
}

// The first report of a new id enters the history, newest first, at most 50.
void record_history(App& app, const std::string& id) {
    ServerState& s = app.server_state;
    auto& history = app.play_history;
    // Repeated polls of the same video add no entry, because only a change of the newest id is
    // recorded. A video played again after another one gets a new entry.
    if (!history.empty() && history.front().id == id) return;
    history.push_front({id, s.title, s.channel, standard_thumbnail_url(id), app.now()});
    if (history.size() > 50) history.pop_back();
}

http::Reply media_poll(App& app, const http::Request& req) {
    const QueryParams& p = req.params;
    bj::value command = nullptr, data = nullptr;
    {
        std::lock_guard lock(app.state_lock);
        ServerState& s = app.server_state;
        // While a play_id or play_url command waits, the player still reports the old video.
        // Skipping its fields keeps the state that play command set until the player has taken it.
        if (!play_command_waits(app.command_queue)) {
            s.playing = p.get_or("playing", "0") == "1";
            s.time = number_param(p, "time");
            s.duration = number_param(p, "duration");
            if (const std::string* t = p.get("title")) s.title = *t;
            if (const std::string* c = p.get("channel")) s.channel = *c;
            if (const std::string* id = p.get("id")) {
                s.id = *id;
                record_history(app, *id);
            }
        }
        s.last_game_ping = app.now();
        s.connected = true;
        auto take = [&](std::deque<bj::object>& queue) {
            bj::object cmd = std::move(queue.front());
            queue.pop_front();
            if (const bj::value* a = cmd.if_contains("action")) command = *a;
            data = std::move(cmd);
        };
        if (!app.command_queue.empty()) take(app.command_queue);
        else if (!app.cockpit_command_queue.empty()) take(app.cockpit_command_queue);
    }
    return http::json_reply(bj::object{{"command", std::move(command)}, {"data", std::move(data)}});
}

}  // namespace

void register_command_routes(http::RouteTable& routes, App& app) {
    routes.post("/api/command", [&app](const http::Request& r) { return post_command(app, r); });
    routes.get("/api/wake_check", [&app](const http::Request&) { return wake_check(app); });
    routes.get("/api/poll", [&app](const http::Request& r) { return media_poll(app, r); });
}

}  // namespace kelvora

/*
 * Turns phone command records into queue entries and ServerState updates. queue_incoming_command
 * names the record from action or command. Under state_lock it then either sends the record to the
 * cockpit queue or handles it by name on the media queue, dropping queued commands it replaces so
 * only the latest volume, seek or play waits. Play commands also set the current video and start
 * HD preparation through app.hd with a new sequence number.
 */
#include "core/intake.hpp"

#include "core/app.hpp"
#include "core/video.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace kelvora {

namespace bj = boost::json;

namespace {

constexpr std::array<std::string_view, 43> COCKPIT_ACTIONS = {
    "camera", "camera_cockpit", "camera_exterior", "camera_interior", "camera_kirby", "camera_toggle",
    "cruise_cancel", "cruise_control", "cruise_off", "cruise_set", "cruise_toggle", "engine",
    "engine_start_stop", "engine_starter", "extra_a", "extra_b", "extra_c", "extra_d", "extra_e", "extra_f",
    "flash_highbeam", "fog_front", "fog_lights", "fog_rear", "handbrake", "hazard", "headlights_flash", "horn",
    "ignition", "lights", "lights_cycle", "mguk", "pit_limiter", "reset_trip", "signal_left", "signal_off",
    "signal_right", "speed_limiter", "start_stop", "starter", "turbo_boost", "wipers", "wipers_cycle"};

const bj::value* first_present(const bj::object& o, std::initializer_list<std::string_view> keys) {
    for (auto k : keys)
        if (const bj::value* v = o.if_contains(k); json::is_present(v)) return v;
    return nullptr;
}

const bj::value* first_given(const bj::object& o, std::initializer_list<std::string_view> keys) {
    for (auto k : keys)
        if (const bj::value* v = o.if_contains(k); json::is_given(v)) return v;
    return nullptr;
}

std::string_view action_of(const bj::object& o) {
    const bj::value* a = o.if_contains("action");
    return a && a->is_string() ? std::string_view(a->get_string()) : std::string_view();
}

void drop(std::deque<bj::object>& queue, std::initializer_list<std::string_view> names) {
    std::erase_if(queue, [&](const bj::object& queued) {
        std::string_view a = action_of(queued);
        return std::find(names.begin(), names.end(), a) != names.end();
    });
}

// Play steps, run after the record was appended; state_lock is held.
void apply_play(App& app, const bj::object& cmd) {
    ServerState& s = app.server_state;
    std::string video_id = json::text_form(cmd.if_contains("id"));
    // A present quality replaces the stored one first, so the HD job below starts at the new
    // quality.
    if (const bj::value* q = cmd.if_contains("quality"); json::is_present(q))
        s.video_quality = normalize_video_quality(q);
    const std::string quality = s.video_quality;
    if (!video_id.empty()) {
        s.id = video_id;
        // Without an id no sequence number is taken and no preparation starts, but the title,
        // channel and playing updates below still apply.
        std::int64_t seq = ++app.active_play_seq;
        std::vector<std::string> next = select_prefetch_ids(cmd.if_contains("prefetch_ids"), video_id);
        if (app.hd) app.hd->prepare_play(video_id, quality, std::move(next), seq);
    }
    if (const bj::value* t = cmd.if_contains("title"); json::is_given(t)) s.title = json::text_form(*t);
    if (const bj::value* c = first_given(cmd, {"channel", "artist"})) s.channel = json::text_form(*c);
    if (const bj::value* d = cmd.if_contains("duration"); json::is_given(d))
        if (auto secs = parse_duration(*d)) s.duration = *secs;
    s.playing = true;
    s.time = 0.0;
}

// Quality steps of "set_quality"; state_lock is held. Not queued.
void apply_set_quality(App& app, const bj::object& cmd) {
    ServerState& s = app.server_state;
    const bj::value* q = cmd.if_contains("quality");
    s.video_quality = normalize_video_quality(json::is_given(q) ? q : cmd.if_contains("value"));
    std::vector<std::string> next = select_prefetch_ids(cmd.if_contains("prefetch_ids"), s.id);
    // Without prefetch ids the quality still changes, but no sequence number is taken and nothing
    // is prepared.
    if (next.empty()) return;
    std::int64_t seq = ++app.active_play_seq;
    if (app.hd) app.hd->prepare_next(s.id, s.video_quality, std::move(next), seq);
}

}  // namespace

bool is_cockpit_action(std::string_view name) {
    return std::find(COCKPIT_ACTIONS.begin(), COCKPIT_ACTIONS.end(), name) != COCKPIT_ACTIONS.end();
}

double volume_level(const bj::object& cmd) {
    double level = 1.0;
    if (const bj::value* v = first_present(cmd, {"value", "volume", "level"}))
        level = json::number_of(*v).value_or(1.0);
    // Levels above 1 are percentages: 75 gives 0.75, and 250 gives 2.5, which is clamped to 1.
    // Exactly 1 stays full volume, and negatives clamp to 0.
    if (level > 1.0) level /= 100.0;
    return std::clamp(level, 0.0, 1.0);
}

std::optional<double> parse_duration(const bj::value& value) {
    // Only texts with a colon take the clock form; every other value goes to json::number_of.
    if (value.is_string() && std::string_view(value.get_string()).find(':') != std::string_view::npos) {
        std::string_view text = trim(value.get_string());
        std::vector<double> parts;
        std::size_t start = 0;
        for (;;) {
            std::size_t colon = text.find(':', start);
            // "1:30" gives 60+30=90 and "1:02:03" gives 3600+120+3=3723. A piece that does not
            // parse, or a part count other than two or three, gives nullopt.
            auto part = parse_number(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
            if (!part) return std::nullopt;
            parts.push_back(*part);
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        if (parts.size() == 2) return parts[0] * 60 + parts[1];
        if (parts.size() == 3) return parts[0] * 3600 + parts[1] * 60 + parts[2];
        return std::nullopt;
    }
    return json::number_of(value);
}

void queue_incoming_command(App& app, bj::object cmd) {
    const bj::value* name_value = first_given(cmd, {"action", "command"});
    if (!name_value) return;
    bj::value name = *name_value;
    // The chosen name is written back as action so every queued record can be read by action
    // alone.
    cmd["action"] = name;
    const std::string_view n = name.is_string() ? std::string_view(name.get_string()) : std::string_view();

    std::lock_guard lock(app.state_lock);
    ServerState& s = app.server_state;
    s.last_phone_ping = app.now();
    // Cockpit actions skip all state changes and dropping, and each one is queued as it came.
    if (name.is_string() && is_cockpit_action(n)) {
        app.cockpit_command_queue.push_back(std::move(cmd));
        return;
    }
    auto& queue = app.command_queue;
    if (n == "volume" || n == "set_volume") {
        double level = volume_level(cmd);
        s.volume = level;
        // The clamped level is written to both value and volume, and older volume commands are
        // dropped so only the latest waits.
        cmd["value"] = level;
        cmd["volume"] = level;
        drop(queue, {"volume", "set_volume"});
        queue.push_back(std::move(cmd));
    } else if (n == "seek") {
        // A seek whose target is missing or not a number is still queued, with its fields left as
        // given.
        if (const bj::value* target = first_present(cmd, {"time", "seconds"}))
            if (auto t = json::number_of(*target)) {
                s.time = *t;
                cmd["time"] = *t;
            }
        drop(queue, {"seek"});
        queue.push_back(std::move(cmd));
    } else if (n == "play" && !json::is_given(cmd.if_contains("id"))) {
        // A play without an id only resumes and is queued as is.
        s.playing = true;
        queue.push_back(std::move(cmd));
    } else if (n == "play" || n == "play_id" || n == "play_url") {
        // play, play_id and play_url are all queued as play_id, and queued plays and toggles are
        // dropped. The record is copied into the queue because apply_play still reads it.
        cmd["action"] = "play_id";
        drop(queue, {"play_id", "play_url", "toggle"});
        queue.push_back(cmd);
        apply_play(app, cmd);
    } else if (n == "pause") {
        s.playing = false;
        queue.push_back(std::move(cmd));
    } else if (n == "resume") {
        s.playing = true;
        queue.push_back(std::move(cmd));
    } else if (n == "toggle") {
        s.playing = !s.playing;
        queue.push_back(std::move(cmd));
    } else if (n == "set_quality") {
        // set_quality is never queued; it only updates the quality and may start HD preparation.
        apply_set_quality(app, cmd);
    } else {
        queue.push_back(std::move(cmd));
    }
}

}  // namespace kelvora

#pragma once
// The session record, the gateway record and the play history entry.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kelvora {

// server_state: playback, game and phone contact, telemetry, connection mode.
// Guarded by App::state_lock.
struct ServerState {
    bool connected = false;
    bool game_online = false;
    double last_telemetry_at = 0.0;
    std::int64_t telemetry_sequence = 0;
    bool playing = false;
    double time = 0.0;
    double duration = 0.0;
    std::string title;
    std::string channel;
    std::string id;
    double volume = 1.0;
    std::string video_quality = "720";
    double last_game_ping = 0.0;
    double last_phone_ping = 0.0;
    std::string connection_mode = "local";
    // Added by the first cockpit poll, in this order.
    std::optional<double> last_telem_poll;
    std::optional<boost::json::object> telemetry;

    // The whole record, fields in order (the command reply).
    boost::json::object to_json() const;
};

// One entry of play_history; entries never change once made.
struct PlayHistoryEntry {
    std::string id;
    std::string title;
    std::string channel;
    std::string thumbnail;
    double played_at = 0.0;

    boost::json::object to_json() const;
};

// cloud_state: the gateway record. Each access is atomic through Guarded.
struct CloudState {
    std::string url;
    bool connected = false;
    std::int64_t phones_count = 0;
    boost::json::value is_locked = false;  // as the gateway sends it
    boost::json::array pending_requests;
    std::optional<std::string> last_connected_device;  // read once
};

// "https://<image host>/vi/<video id>/hqdefault.jpg", the id inserted unchanged.
std::string standard_thumbnail_url(std::string_view video_id);

}  // namespace kelvora

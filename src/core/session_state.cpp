/*
 * Converts the session records to Boost.JSON objects and builds a video's standard thumbnail
 * address. ServerState::to_json adds its two cockpit fields only once they are set, so a record
 * that no cockpit poll has reached has no telemetry keys.
 */
#include "core/session_state.hpp"

#include "build_config.hpp"

namespace kelvora {

boost::json::object ServerState::to_json() const {
    boost::json::object o;
    // 15 members are always written, plus the two optional cockpit fields.
    o.reserve(17);
    o["connected"] = connected;
    o["game_online"] = game_online;
    o["last_telemetry_at"] = last_telemetry_at;
    o["telemetry_sequence"] = telemetry_sequence;
    o["playing"] = playing;
    o["time"] = time;
    o["duration"] = duration;
    o["title"] = title;
    o["channel"] = channel;
    o["id"] = id;
    o["volume"] = volume;
    o["video_quality"] = video_quality;
    o["last_game_ping"] = last_game_ping;
    o["last_phone_ping"] = last_phone_ping;
    o["connection_mode"] = connection_mode;
    if (last_telem_poll) o["last_telem_poll"] = *last_telem_poll;
    if (telemetry) o["telemetry"] = *telemetry;
    return o;
}

boost::json::object PlayHistoryEntry::to_json() const {
    return {{"id", id}, {"title", title}, {"channel", channel}, {"thumbnail", thumbnail}, {"played_at", played_at}};
}

std::string standard_thumbnail_url(std::string_view video_id) {
    std::string url = "https://";
    url += build::video_image_host;
    url += "/vi/";
    url += video_id;
    url += "/hqdefault.jpg";
    return url;
}

}  // namespace kelvora

#pragma once
// The application object: built once in main, handed to every route and thread.
// No mutable globals, so a test builds its own.
#include "core/session_state.hpp"
#include "util/guarded.hpp"

#include <boost/json/object.hpp>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelvora {

inline constexpr int PORT = 8080;
inline constexpr const char* APP_VERSION = "2.7.0";
inline constexpr int APP_VERSION_CODE = 270;

// The rig's identity values, settled at start-up and fixed afterwards
// (the session code, which may change, lives in App::session_slug).
struct RigIdentity {
    std::string rig_id;
    std::string rig_fingerprint;
    std::string session_id;
    std::string session_key;
    std::string dynamic_url;  // https://<cloud host>/?r=..&s=..&k=..
};

// HD preparation as the command intake drives it. Implemented by the HD
// registry; both calls happen while the caller holds state_lock, so they must
// only take hd_jobs_lock and start their work on threads of their own.
class PlayPreparer {
public:
    virtual ~PlayPreparer() = default;
    // Play step: start or reuse the job of `video_id`, then chain `next_ids`
    // (already filtered) under sequence number `seq`.
    virtual void prepare_play(const std::string& video_id, const std::string& quality,
                              std::vector<std::string> next_ids, std::int64_t seq) = 0;
    // Quality change: chain `next_ids` after the current video's job at `quality`.
    virtual void prepare_next(const std::string& current_id, const std::string& quality,
                              std::vector<std::string> next_ids, std::int64_t seq) = 0;
};

struct AppConfig {
    std::filesystem::path base_dir;
    RigIdentity identity;
    std::string session_slug;
    std::string initial_mode = "local";
};

class App {
public:
    explicit App(AppConfig config);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const std::filesystem::path base_dir;
    const RigIdentity identity;

    // The current session code; replaced when the code is regenerated.
    Guarded<std::string> session_slug;

    // state_lock guards server_state, both command queues, play_history and the
    // increments of active_play_seq. Not re-entrant; held briefly (the relay's
    // push loop takes it every 25 ms). Lock order: state_lock, then hd_jobs_lock.
    std::mutex state_lock;
    ServerState server_state;                          // state_lock
    std::deque<boost::json::object> command_queue;     // state_lock
    std::deque<boost::json::object> cockpit_command_queue;  // state_lock
    std::deque<PlayHistoryEntry> play_history;         // state_lock; newest first, at most 50
    std::atomic<std::int64_t> active_play_seq{0};      // incremented under state_lock, read anywhere

    // Shared by HTTP threads and the relay thread, each access atomic.
    Guarded<CloudState> cloud_state;
    Guarded<std::deque<boost::json::object>> cloud_outgoing_queue;
    // trusted_devices: client token -> entry, in first-insertion order (an
    // object keeps that order; replacing an entry keeps its place, removals
    // use stable_erase). Loaded once before serving; saved to its files by
    // identity::TrustedDevicesFiles after every change, outside this guard.
    Guarded<boost::json::object> trusted_devices;

    // Set once before serving; null when the HD pipeline is not built in.
    PlayPreparer* hd = nullptr;

    // Wall clock in seconds; tests replace it before any thread starts.
    std::function<double()> now;

    // Single-field reads of server_state; each takes state_lock briefly, so never
    // call them while holding state_lock or hd_jobs_lock.
    std::string connection_mode();
    std::string video_quality();

    // DYNAMIC_URL + "&code=" + the current session code.
    std::string cloud_pairing_link() const;

    void push_cloud_message(boost::json::object message);
};

}  // namespace kelvora

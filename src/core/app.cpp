/*
 * Constructs the application object and reads single fields of the shared server state under
 * state_lock.
 */
#include "core/app.hpp"

#include "util/text.hpp"

namespace kelvora {

App::App(AppConfig config)
    : base_dir(std::move(config.base_dir)), identity(std::move(config.identity)),
      session_slug(std::move(config.session_slug)), now(&now_seconds) {
    server_state.connection_mode = config.initial_mode;
    // This runs in the constructor body, after identity has been initialised, so it reads the
    // moved-in identity rather than the emptied config.
    cloud_state.with([&](CloudState& c) { c.url = identity.dynamic_url; });
}

std::string App::connection_mode() {
    std::lock_guard lock(state_lock);
    return server_state.connection_mode;
}

std::string App::video_quality() {
    std::lock_guard lock(state_lock);
    return server_state.video_quality;
}

std::string App::cloud_pairing_link() const { return identity.dynamic_url + "&code=" + session_slug.copy(); }

void App::push_cloud_message(boost::json::object message) {
    cloud_outgoing_queue.with([&](auto& q) { q.push_back(std::move(message)); });
}

}  // namespace kelvora

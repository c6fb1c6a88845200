// Start-up: runs once on the main thread before any connection is accepted,
// in a fixed order, then serves until the process ends.
#include "core/app.hpp"
#include "core/routes.hpp"
#include "http/server.hpp"
#include "platform/platform.hpp"
#include "util/log.hpp"

#include <memory>

namespace kelvora {

namespace {

// Binds the HTTP server, starts the background threads and serves on this
// thread. Returns only after a fatal error.
void run_server(App& app, std::shared_ptr<const http::Frame> frame) {
    try {
        http::ThreadedHTTPServer server(std::move(frame), PORT);
        server.serve_forever();
    } catch (const std::exception& e) {
        log_debug(std::string("[FATAL SERVER ERROR] ") + e.what());
    }
    (void)app;
}

std::shared_ptr<const http::Frame> build_frame(App& app) {
    http::RouteTable routes;
    register_command_routes(routes, app);
    register_telemetry_routes(routes, app);
    register_status_routes(routes, app);
    http::FrameConfig config;
    config.base_dir = app.base_dir;
    config.cloud_redirect = [&app]() -> std::optional<std::string> {
        if (app.connection_mode() == "cloud") return app.cloud_pairing_link();
        return std::nullopt;
    };
    return std::make_shared<const http::Frame>(std::move(routes), std::move(config));
}

}  // namespace

}  // namespace kelvora

int main() {
    using namespace kelvora;
    platform::ensure_standard_streams();
    platform::raise_open_file_limit();

    AppConfig config;
    config.base_dir = platform::executable_dir();

    App app(std::move(config));
    run_server(app, build_frame(app));
    return 0;
}

// Start-up: runs once on the main thread before any connection is accepted,
// in a fixed order, then serves until the process ends.
#include "catalogue/catalogue.hpp"
#include "catalogue/routes.hpp"
#include "core/app.hpp"
#include "core/routes.hpp"
#include "hd/cache.hpp"
#include "hd/registry.hpp"
#include "hd/routes.hpp"
#include "http/server.hpp"
#include "identity/routes.hpp"
#include "identity/services.hpp"
#include "identity/startup.hpp"
#include "platform/platform.hpp"
#include "util/https_client.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include "build_config.hpp"

#include <memory>

namespace kelvora {

namespace {

// Binds the HTTP server, starts the background threads and serves on this
// thread. Returns only after a fatal error.
void run_server(std::shared_ptr<const http::Frame> frame) {
    try {
        log_debug("[Server] listening on port " + std::to_string(PORT) + ", LAN address " + platform::get_local_ip());
        http::ThreadedHTTPServer server(std::move(frame), PORT);
        server.serve_forever();
    } catch (const std::exception& e) {
        log_debug(std::string("[FATAL SERVER ERROR] ") + e.what());
    }
}

std::shared_ptr<const http::Frame> build_frame(App& app, identity::IdentityServices& ids, hd::HdRegistry& hd_registry,
                                               catalogue::Catalogue& catalogue) {
    http::RouteTable routes;
    register_command_routes(routes, app);
    hd::register_hd_routes(routes, app, hd_registry);
    identity::register_pairing_routes(routes, app, ids);
    identity::register_qr_routes(routes, app, ids);
    register_telemetry_routes(routes, app);
    register_status_routes(routes, app);
    catalogue::register_catalogue_routes(routes, catalogue);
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
    CurlGlobal curl_global;

    AppConfig config;
    config.base_dir = platform::executable_dir();

    // Rig identity and session code, trusted devices, connection mode, DYNAMIC_URL,
    // then the pairing QR image; every loader falls back to its defaults.
    identity::IdentityServices ids(config.base_dir, identity::user_data_dir());
    identity::SettledIdentity settled = identity::settle_identity(ids.identity_files, now_seconds());
    config.identity = std::move(settled.identity);
    config.session_slug = std::move(settled.session_slug);
    boost::json::object trusted = ids.trusted_files.load_trusted_devices();
    config.initial_mode = ids.identity_files.load_connection_mode();
    config.identity.dynamic_url = identity::make_dynamic_url(build::cloud_host, config.identity.rig_id,
                                                             config.identity.session_id, config.identity.session_key);
    identity::write_startup_qr(ids.qr, config.initial_mode, config.identity.dynamic_url, config.session_slug);

    // The session record and queues, the HD registry and the catalogue caches.
    App app(std::move(config));
    app.trusted_devices.set(std::move(trusted));
    hd::HdRegistry hd_registry(app, {hd::default_cache_dir(), app.base_dir, build::video_web_origin});
    app.hd = &hd_registry;  // the intake starts HD jobs through this
    catalogue::Catalogue catalogue({app.base_dir,
                                    catalogue::https_sources(std::make_shared<const HttpsClient>(build::extra_ca_file)),
                                    [&app] { return app.now(); }});
    run_server(build_frame(app, ids, hd_registry, catalogue));
    // Connection, worker and chain threads are detached and still use the shared
    // objects: end at once instead of destroying them under those threads.
    platform::exit_now(0);
}

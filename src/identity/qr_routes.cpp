/*
 * Serves the pairing QR image and handles the two actions that change it: drawing a new session
 * code and switching between local and cloud mode. Each action holds pairing_change throughout
 * while it sets the in-memory value, saves it, rewrites qr.png and tells the cloud.
 */
#include "core/app.hpp"
#include "http/route_table.hpp"
#include "identity/routes.hpp"
#include "identity/services.hpp"
#include "identity/startup.hpp"
#include "identity/tokens.hpp"
#include "platform/platform.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace kelvora::identity {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

http::Reply qr_image(const IdentityServices& s) {
    const fs::path& path = s.qr.image_path();
    std::error_code ec;
    // A missing file, or one whose status cannot be read, gives 404.
    if (!fs::is_regular_file(path, ec)) return http::plain_reply(404);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching end of file sets eofbit and is the normal finish; any other failure, such as a
    // failed open, throws.
    if (!in.good() && !in.eof()) throw std::system_error(errno, std::generic_category(), "cannot read qr.png");
    http::Reply r;
    r.header("Content-Type", "image/png");
    r.header("Content-Length", std::to_string(bytes.size()));
    r.header("Connection", "keep-alive");
    // no-cache makes clients revalidate, so a regenerated image is not served stale from a cache.
    r.header("Cache-Control", "no-cache");
    http::add_cors_headers(r);
    r.body = std::move(bytes);
    return r;
}

http::Reply regenerate_code(App& app, IdentityServices& s) {
    std::lock_guard change(s.pairing_change);
    // A fresh 8-byte token (11 Base64 characters) takes the session id's place, so each call
    // derives a different code.
    const std::string code =
        derive_session_slug(app.identity.rig_fingerprint, app.identity.rig_id, random_urlsafe_token(8));
    app.session_slug.set(code);
    s.identity_files.store_session_slug(code);
    // In cloud mode the image shows the cloud pairing link, which is built without the new code
    // here.
    const std::string link = app.connection_mode() == "cloud" ? app.cloud_pairing_link()
                                                              : local_pairing_link(platform::get_local_ip(), code);
    s.qr.generate_qr_code(link);
    app.push_cloud_message(bj::object{{"type", "update_slug"}, {"session_slug", code}});
    return http::json_reply(bj::object{{"status", "ok"}, {"session_slug", code}});
}

http::Reply set_mode(App& app, IdentityServices& s, const http::Request& req) {
    std::string mode = req.params.get_or("mode", "local");
    // Any other value, such as "foo", is taken as local.
    if (mode != "local" && mode != "cloud") mode = "local";

    std::lock_guard change(s.pairing_change);
    {
        // state_lock is taken inside pairing_change, the order services.hpp requires.
        std::lock_guard lock(app.state_lock);
        app.server_state.connection_mode = mode;
    }
    s.identity_files.save_connection_mode(mode);
    const std::string lan = platform::get_local_ip();
    const std::string local_url = "http://" + lan + ":" + std::to_string(PORT);
    const std::string cloud_link = app.cloud_pairing_link();
    app.push_cloud_message(bj::object{{"type", "mode_update"}, {"mode", mode}, {"local_url", local_url}});
    // The local link carries the current session code; the reply returns whichever link was drawn.
    const std::string qr_link = mode == "cloud" ? cloud_link : local_pairing_link(lan, app.session_slug.copy());
    s.qr.generate_qr_code(qr_link);
    return http::json_reply(bj::object{{"status", "ok"}, {"mode", mode}, {"url", qr_link}});
}

}  // namespace

void register_qr_routes(http::RouteTable& routes, App& app, IdentityServices& s) {
    for (const char* path : {"/qr.png", "/api/qr.png"})
        routes.get(path, [&s](const http::Request&) { return qr_image(s); });
    routes.get("/api/regenerate_code", [&app, &s](const http::Request&) { return regenerate_code(app, s); });
    routes.get("/api/set_mode", [&app, &s](const http::Request& r) { return set_mode(app, s, r); });
}

}  // namespace kelvora::identity

/*
 * Builds the two pairing links and performs the identity steps of start-up: settling the rig
 * identity and session code, then drawing the first QR image for the mode in effect.
 */
#include "identity/startup.hpp"

#include "identity/tokens.hpp"
#include "platform/platform.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"

namespace kelvora::identity {

std::string make_dynamic_url(std::string_view cloud_host, std::string_view rig_id, std::string_view session_id,
                             std::string_view session_key) {
    std::string url = "https://";
    url.append(cloud_host).append("/?r=").append(rig_id);
    url.append("&s=").append(session_id).append("&k=").append(session_key);
    return url;
}

std::string local_pairing_link(std::string_view lan_address, std::string_view code) {
    std::string url = "http://";
    url.append(lan_address).append(":").append(std::to_string(PORT)).append("/?code=").append(code);
    return url;
}

SettledIdentity settle_identity(IdentityFiles& files, double now) {
    StoredIdentity stored = files.load_or_create_identity(now);
    SettledIdentity out;
    out.identity.rig_id = std::move(stored.rig_id);
    out.identity.rig_fingerprint = std::move(stored.fingerprint);
    try {
        // If the random source fails, the error is logged and session_id and session_key stay
        // empty.
        out.identity.session_id = random_urlsafe_token(16);
        out.identity.session_key = random_urlsafe_token(32);
    } catch (const std::exception& e) {
        log_debug(std::string("[Identity] cannot draw the session id and key: ") + e.what());
    }
    out.session_slug = std::move(stored.session_slug);
    // A stored code is kept across restarts; only a missing one is derived, then written back with
    // merge_write.
    if (out.session_slug.empty()) {
        out.session_slug =
            derive_session_slug(out.identity.rig_fingerprint, out.identity.rig_id, out.identity.session_id);
        files.merge_write(boost::json::object{{"session_slug", out.session_slug}});
    }
    log_debug("[Session Initialized] rig " + out.identity.rig_id + ", code " + out.session_slug);
    return out;
}

void write_startup_qr(QrCodeWriter& qr, std::string_view mode, std::string_view dynamic_url, std::string_view code) {
    // Temporary files left by an interrupted earlier write are cleared before the new image is
    // written.
    remove_leftover_temp_files(qr.image_path());
    // generate_qr_code never throws, so this catch covers looking up the LAN address and building
    // the link.
    try {
        std::string link =
            mode == "cloud" ? std::string(dynamic_url) : local_pairing_link(platform::get_local_ip(), code);
        qr.generate_qr_code(link);
    } catch (const std::exception& e) {
        log_debug(std::string("[QR] start-up image not written: ") + e.what());
    }
}

}  // namespace kelvora::identity

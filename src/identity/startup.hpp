#pragma once
// The identity steps of start-up and the pairing links built from their values.
#include "core/app.hpp"
#include "identity/identity_files.hpp"
#include "identity/qr_code.hpp"

#include <string>
#include <string_view>

namespace kelvora::identity {

// https://<cloud host>/?r=<rig id>&s=<session id>&k=<session key>, values as
// they are (they hold only letters, digits, "-" and "_").
std::string make_dynamic_url(std::string_view cloud_host, std::string_view rig_id, std::string_view session_id,
                             std::string_view session_key);

// http://<LAN address>:8080/?code=<session code>
std::string local_pairing_link(std::string_view lan_address, std::string_view code);

struct SettledIdentity {
    RigIdentity identity;      // everything but dynamic_url
    std::string session_slug;  // the stored code, or a newly derived and stored one
};

// Loads or creates the identity, draws SESSION_ID and SESSION_KEY, and derives
// and stores the session code when none is stored. Never throws.
SettledIdentity settle_identity(IdentityFiles& files, double now);

// qr.png for the mode at start: DYNAMIC_URL in cloud mode, the local pairing
// link otherwise. Failures are ignored.
void write_startup_qr(QrCodeWriter& qr, std::string_view mode, std::string_view dynamic_url, std::string_view code);

}  // namespace kelvora::identity

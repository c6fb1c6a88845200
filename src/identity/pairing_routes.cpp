/*
 * Registers the pairing and trusted-device HTTP routes on a RouteTable. Approve and reject consume
 * matching entries from cloud_state's pending_requests and push a pairing_decision cloud message;
 * an approval that carries a client token also adds the device to trusted_devices and saves the
 * file. Unpair and clear change trusted_devices inside its with accessor, save through
 * trusted_files, then push a message naming what was removed. The handlers capture app and
 * services by reference, so both must outlive the route table.
 */
#include "core/app.hpp"
#include "http/route_table.hpp"
#include "identity/routes.hpp"
#include "identity/services.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <stdexcept>

namespace kelvora::identity {

namespace bj = boost::json;

namespace {

std::string param(const http::Request& req, std::string_view name) {
    // A missing parameter reads as empty text.
    return req.params.get_or(name, "");
}

// A member as text; missing or null reads as empty text.
std::string text_member(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(key);
    return json::is_present(v) ? json::text_form(*v) : std::string();
}

bj::value member_or(const bj::object& o, std::string_view key, bj::value fallback) {
    const bj::value* v = o.if_contains(key);
    // The fallback is used only when the key is absent; a present null is copied as it is.
    return v ? *v : std::move(fallback);
}

bool has_request_id(const bj::value& request, std::string_view id) {
    const bj::object* o = request.if_object();
    const bj::value* r = o ? o->if_contains("request_id") : nullptr;
    // Only a string request_id equal to id matches, so a numeric id never does.
    return r && r->is_string() && r->get_string() == id;
}

// Removes every pending request with `id` in one step and gives the first.
std::optional<bj::object> take_pending(App& app, std::string_view id) {
    // Filtering and reassignment happen in one with call, so other threads never see a partly
    // filtered list. Example: [A, B, A2], where A2 has A's id, becomes [B] and returns A.
    return app.cloud_state.with([&](CloudState& c) {
        std::optional<bj::object> first;
        bj::array kept;
        for (bj::value& r : c.pending_requests) {
            if (!has_request_id(r, id))
                kept.push_back(std::move(r));
            else if (!first)
                first = r.get_object();
        }
        c.pending_requests = std::move(kept);
        return first;
    });
}

bj::object decision(std::string_view request_id, bool approved) {
    return {{"type", "pairing_decision"}, {"request_id", request_id}, {"approved", approved}};
}

http::Reply approve_pairing(App& app, IdentityServices& s, const http::Request& req) {
    // An empty id still runs take_pending and matches only entries whose request_id is an empty
    // string.
    const std::string id = param(req, "request_id");
    if (std::optional<bj::object> pending = take_pending(app, id)) {
        const std::string token = text_member(*pending, "client_token");
        // Without a token nothing is trusted, but the decision still goes out with an empty
        // client_token.
        if (!token.empty()) {
            bj::object entry{{"device_name", member_or(*pending, "device_name", "Mobil Cihaz")},
                             {"ip", member_or(*pending, "ip", "")},
                             {"approved_at", app.now()}};
            app.trusted_devices.with([&](bj::object& d) { d[token] = std::move(entry); });
            // Saved after the with call has returned.
            s.trusted_files.save_trusted_devices(app.trusted_devices);
        }
        bj::object message = decision(id, true);
        message["client_token"] = token;
        app.push_cloud_message(std::move(message));
    } else if (!id.empty()) {
        app.push_cloud_message(decision(id, true));
    }
    return http::json_reply(bj::object{{"status", "approved"}});
}

http::Reply reject_pairing(App& app, const http::Request& req) {
    const std::string id = param(req, "request_id");
    if (!id.empty()) {
        // The rejection is sent even when nothing is pending under that id. The pending entries
        // are then dropped.
        app.push_cloud_message(decision(id, false));
        take_pending(app, id);
    }
    return http::json_reply(bj::object{{"status", "rejected"}});
}

http::Reply unpair_reply(std::size_t left) {
    return http::json_reply(
        bj::object{{"status", "ok"}, {"message", "Cihaz eşleşmesi kaldırıldı."}, {"trusted_devices_count", left}});
}

// Removes the key that `pick` chooses, in one step with the count it leaves;
// then saves and tells the gateway. A key not found writes and sends nothing.
template <class Pick>
http::Reply unpair_by(App& app, IdentityServices& s, Pick pick) {
    std::optional<std::string> removed;
    // Picking, erasing and counting share one with call, so left reflects the removal.
    std::size_t left = app.trusted_devices.with([&](bj::object& d) {
        // pick sees the object as const, so only this erase changes it. stable_erase keeps the
        // order of the other devices.
        removed = pick(static_cast<const bj::object&>(d));
        if (removed) d.stable_erase(*removed);
        return d.size();
    });
    if (removed) {
        s.trusted_files.save_trusted_devices(app.trusted_devices);
        app.push_cloud_message(bj::object{{"type", "unpair_client"}, {"client_token", *removed}});
    }
    return unpair_reply(left);
}

http::Reply unpair_get(App& app, IdentityServices& s, const http::Request& req) {
    // The token is percent-decoded and trimmed; find_unpair_key chooses between it and index.
    const std::string token(trim(percent_unquote(param(req, "client_token"))));
    const std::string index(trim(param(req, "index")));
    return unpair_by(app, s, [&](const bj::object& d) { return find_unpair_key(d, token, index); });
}

http::Reply unpair_post(App& app, IdentityServices& s, const http::Request& req) {
    bj::object body;
    // An empty or unparsable body leaves body empty, and the token then reads as empty text. A
    // JSON value that is not an object throws, and the frame answers that with 500.
    if (std::optional<bj::value> v = json::parse(req.body)) {
        if (!v->is_object()) throw std::invalid_argument("unpair body is not a JSON object");
        body = std::move(v->get_object());
    }
    const bj::value* t = body.if_contains("client_token");
    const std::string token(trim(t ? json::text_form(*t) : std::string()));
    return unpair_by(app, s, [&](const bj::object& d) -> std::optional<std::string> {
        // Only an exact key match removes a device.
        if (d.contains(token)) return token;
        return std::nullopt;
    });
}

http::Reply clear_trusted(App& app, IdentityServices& s) {
    // The save and the clear_all_clients message happen even when the list was already empty.
    app.trusted_devices.set({});
    s.trusted_files.save_trusted_devices(app.trusted_devices);
    app.push_cloud_message(bj::object{{"type", "clear_all_clients"}});
    return http::json_reply(
        bj::object{{"status", "ok"}, {"message", "Tüm güvenli cihazlar sıfırlandı."}, {"trusted_devices_count", 0}});
}

http::Reply list_trusted(App& app) {
    // Works on a copy, so the list is built without holding the accessor.
    const bj::object devices = app.trusted_devices.copy();
    bj::array list;
    list.reserve(devices.size());
    for (const auto& [token, entry] : devices) {
        // One entry that is not an object fails the whole listing.
        if (!entry.is_object()) throw std::invalid_argument("trusted device entry is not an object");
        const bj::object& e = entry.get_object();
        list.push_back(bj::object{{"token", token},
                                  {"name", member_or(e, "device_name", "Mobil Cihaz")},
                                  {"ip", member_or(e, "ip", "")},
                                  {"approved_at", member_or(e, "approved_at", 0)}});
    }
    const std::size_t count = list.size();
    return http::json_reply(bj::object{{"trusted_devices", std::move(list)}, {"count", count}});
}

}  // namespace

void register_pairing_routes(http::RouteTable& routes, App& app, IdentityServices& s) {
    // app and s are captured by reference and must outlive the table.
    routes.get("/api/approve_pairing", [&app, &s](const http::Request& r) { return approve_pairing(app, s, r); });
    routes.get("/api/reject_pairing", [&app](const http::Request& r) { return reject_pairing(app, r); });
    routes.get("/api/unpair", [&app, &s](const http::Request& r) { return unpair_get(app, s, r); });
    routes.post("/api/unpair", [&app, &s](const http::Request& r) { return unpair_post(app, s, r); });
    // Both paths share one handler that clears everything.
    for (const char* path : {"/api/clear_trusted", "/api/unpair_all"})
        routes.get(path, [&app, &s](const http::Request&) { return clear_trusted(app, s); });
    routes.get("/api/trusted_devices", [&app](const http::Request&) { return list_trusted(app); });
    routes.get("/api/toggle_lock", [&app](const http::Request&) {
        // Only forwards a toggle_lock message; no local state changes here.
        app.push_cloud_message(bj::object{{"type", "toggle_lock"}});
        return http::json_reply(bj::object{{"status", "toggled"}});
    });
}

}  // namespace kelvora::identity

/*
 * Keeps the identity file at every location from DataFolders, BASE_DIR first. Loading takes the
 * first location whose contents pass read_accepted, or draws a fresh random identity, then
 * merge-writes it to every location so they converge. Each read, or read-modify-write, of one
 * location holds only that slot's mutex, and only around the file work. Connection mode and
 * session code are updated through the same per-location locking.
 */
#include "identity/identity_files.hpp"

#include "identity/tokens.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace kelvora::identity {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// A member as trimmed text; a missing member reads as empty text.
std::string trimmed_member(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(key);
    // A non-string member uses its JSON text form before trimming.
    return v ? std::string(trim(json::text_form(*v))) : std::string();
}

bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

IdentityFiles::IdentityFiles(DataFolders folders) : folders_(std::move(folders)) {}

std::vector<Location> IdentityFiles::get_identity_file_paths() const {
    return folders_.locations(IDENTITY_FILE_NAME);
}

std::optional<StoredIdentity> IdentityFiles::read_accepted(const Location& loc) {
    std::optional<bj::value> v;
    {
        // The lock covers only the file read; the checks below work on the copy.
        std::lock_guard lock(file_mutex_[loc.slot]);
        v = read_json_file(loc.path);
    }
    if (!v || !v->is_object()) return std::nullopt;
    const bj::object& o = v->get_object();
    StoredIdentity id{trimmed_member(o, "rig_id"), trimmed_member(o, "fingerprint"), {}};
    if (const bj::value* slug = o.if_contains("session_slug")) id.session_slug = trimmed_upper(json::text_form(*slug));
    // A rig_id shorter than 16 code points rejects the location, and the caller then tries the
    // next one.
    if (id.rig_id.empty() || id.fingerprint.empty() || code_point_count(id.rig_id) < 16) return std::nullopt;
    return id;
}

StoredIdentity IdentityFiles::load_or_create_identity(double now) {
    StoredIdentity id;
    bool accepted = false;
    const std::vector<Location> locations = get_identity_file_paths();
    // Every location is cleaned with remove_leftover_temp_files before any of them is read.
    for (const Location& loc : locations) remove_leftover_temp_files(loc.path);
    for (const Location& loc : locations) {
        if (auto found = read_accepted(loc)) {
            id = std::move(*found);
            accepted = true;
            break;
        }
    }
    if (!accepted) {
        try {
            id = {random_hex(16), random_hex(32), {}};
        } catch (const std::exception& e) {
            // Without a secure source there is no identity worth keeping; the
            // next start tries again.
            log_debug(std::string("[Identity] cannot draw a new identity: ") + e.what());
            // Returns the empty identity without writing, so no file receives blank ids.
            return id;
        }
    }
    bj::object keys{{"rig_id", id.rig_id}, {"fingerprint", id.fingerprint}};
    // Leaving the key out when there is no code keeps any code already stored in another location.
    if (!id.session_slug.empty()) keys["session_slug"] = id.session_slug;
    // created_at is added only where a location lacks it.
    merge_write(keys, now);
    return id;
}

bool IdentityFiles::merge_into(const Location& loc, const bj::object& keys, std::optional<double> created_at) {
    std::lock_guard lock(file_mutex_[loc.slot]);
    try {
        bj::object obj;
        // A missing file starts from an empty object. A file that parses to a non-object is left
        // untouched. A file that exists but does not parse is replaced by the keys alone.
        if (file_exists(loc.path)) {
            std::optional<bj::value> old = read_json_file(loc.path);
            if (old && !old->is_object()) return false;
            if (old) obj = std::move(old->get_object());
        }
        // Given keys overwrite existing ones, and all other members are kept.
        for (const auto& [key, value] : keys) obj[key] = value;
        if (created_at && !obj.contains("created_at")) obj["created_at"] = *created_at;
        write_json_file(loc.path, obj);
        return true;
    } catch (const std::exception& e) {
        log_debug(std::string("[Identity] cannot write ") + loc.path.string() + ": " + e.what());
        return false;
    }
}

void IdentityFiles::merge_write(const bj::object& keys, std::optional<double> created_at) {
    // Each location's result is ignored, so a failure at one location does not stop the others.
    for (const Location& loc : get_identity_file_paths()) merge_into(loc, keys, created_at);
}

std::string IdentityFiles::load_connection_mode() const {
    for (const Location& loc : get_identity_file_paths()) {
        std::optional<bj::value> v;
        {
            std::lock_guard lock(file_mutex_[loc.slot]);
            v = read_json_file(loc.path);
        }
        // An unreadable file, a non-object or a missing mode moves on to the next location.
        if (!v || !v->is_object()) continue;
        const bj::value* m = v->get_object().if_contains("connection_mode");
        if (!m) continue;
        // Case and surrounding blanks are ignored, so " Cloud " counts as "cloud". An unknown
        // value also falls through to the next location.
        std::string mode = trimmed_lower(json::text_form(*m));
        if (mode == "local" || mode == "cloud") return mode;
    }
    return "local";
}

void IdentityFiles::save_connection_mode(std::string_view mode) {
    if (mode != "local" && mode != "cloud") return;
    merge_write(bj::object{{"connection_mode", mode}});
}

void IdentityFiles::store_session_slug(std::string_view code) {
    for (const Location& loc : get_identity_file_paths()) {
        std::lock_guard lock(file_mutex_[loc.slot]);
        try {
            std::optional<bj::value> v = read_json_file(loc.path);
            // Unlike merge_write, a missing or unparsable file is skipped rather than created, and
            // the lock spans the read and the write.
            if (!v || !v->is_object()) continue;
            v->get_object()["session_slug"] = code;
            write_json_file(loc.path, *v);
        } catch (const std::exception& e) {
            log_debug(std::string("[Identity] cannot store the new code in ") + loc.path.string() + ": " + e.what());
        }
    }
}

}  // namespace kelvora::identity

#pragma once
// The identity file sorvik_identity.json, kept in BASE_DIR and in ~/.kelvora:
// rig id, fingerprint, session code, created_at and the last connection mode.
#include "identity/data_files.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::identity {

inline constexpr std::string_view IDENTITY_FILE_NAME = "sorvik_identity.json";

struct StoredIdentity {
    std::string rig_id;
    std::string fingerprint;
    std::string session_slug;  // empty when no location stored one
};

// Every method may run on any thread. Each read-modify-write of one file holds
// that file's mutex (one per location, never two at once, no other lock held),
// so the mode switch and the code regeneration never interleave on a file.
// Failures of single locations are passed over silently; nothing here throws.
class IdentityFiles {
public:
    explicit IdentityFiles(DataFolders folders);

    // The locations in order; creates the per-user folder.
    std::vector<Location> get_identity_file_paths() const;

    // The first acceptable location's identity, or a new one; then the merge
    // write of rig_id, fingerprint and the code (when there is one), adding
    // created_at = `now` where a location lacks it.
    StoredIdentity load_or_create_identity(double now);

    // Sets `keys` in every location, creating missing files and folders, keeping
    // other keys. A location that holds a non-object value is left as it is.
    void merge_write(const boost::json::object& keys, std::optional<double> created_at = std::nullopt);

    // "local" or "cloud" from the first location that holds one, else "local".
    std::string load_connection_mode() const;
    // Stores exactly "local" or "cloud"; any other text writes nothing.
    void save_connection_mode(std::string_view mode);

    // Sets session_slug in the existing files that hold an object; creates none.
    void store_session_slug(std::string_view code);

private:
    std::optional<StoredIdentity> read_accepted(const Location& location);
    bool merge_into(const Location& location, const boost::json::object& keys, std::optional<double> created_at);

    DataFolders folders_;
    mutable std::array<std::mutex, 2> file_mutex_;  // by Location::slot
};

}  // namespace kelvora::identity

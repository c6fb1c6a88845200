/*
 * Reads and writes the trusted devices JSON in every location DataFolders lists, in that list's
 * order.
 */
#include "identity/trusted_devices.hpp"

#include "util/atomic_file.hpp"
#include "util/log.hpp"

namespace kelvora::identity {

namespace bj = boost::json;

TrustedDevicesFiles::TrustedDevicesFiles(DataFolders folders) : folders_(std::move(folders)) {}

std::vector<Location> TrustedDevicesFiles::get_trusted_devices_paths() const {
    return folders_.locations(TRUSTED_DEVICES_FILE_NAME);
}

bj::object TrustedDevicesFiles::load_trusted_devices() const {
    const std::vector<Location> locations = get_trusted_devices_paths();
    // Leftover temporary files are cleared in every location before any is read, not only in the
    // one used.
    for (const Location& loc : locations) remove_leftover_temp_files(loc.path);
    for (const Location& loc : locations) {
        // A missing, unreadable or non-object file moves on to the next location.
        std::optional<bj::value> v = read_json_file(loc.path);
        if (v && v->is_object()) return std::move(v->get_object());
    }
    return {};
}

void TrustedDevicesFiles::save_trusted_devices(const Guarded<bj::object>& devices) {
    std::lock_guard lock(save_mutex_);
    // One snapshot serves every location, so each receives the same mapping.
    const bj::value snapshot = devices.copy();
    for (const Location& loc : get_trusted_devices_paths()) {
        try {
            write_json_file(loc.path, snapshot);
        } catch (const std::exception& e) {
            log_debug(std::string("[Trusted Devices] cannot write ") + loc.path.string() + ": " + e.what());
        }
    }
}

}  // namespace kelvora::identity

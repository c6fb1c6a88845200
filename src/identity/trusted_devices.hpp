#pragma once
// The trusted devices file trusted_devices.json, kept in BASE_DIR and in
// ~/.kelvora. The mapping itself lives in App::trusted_devices.
#include "identity/data_files.hpp"
#include "util/guarded.hpp"

#include <boost/json/object.hpp>

#include <mutex>
#include <string_view>
#include <vector>

namespace kelvora::identity {

inline constexpr std::string_view TRUSTED_DEVICES_FILE_NAME = "trusted_devices.json";

// Any thread. Saves run one at a time (save_mutex_, held across the file
// writes and never while holding the mapping's own guard), and each takes its
// snapshot only once it holds save_mutex_, so the last save always writes the
// newest mapping.
class TrustedDevicesFiles {
public:
    explicit TrustedDevicesFiles(DataFolders folders);

    std::vector<Location> get_trusted_devices_paths() const;

    // The first location that holds a JSON object, entries as the file holds
    // them; an empty mapping when none does. Never throws. Start-up only: it
    // also clears away temporary files of saves that a crash interrupted.
    boost::json::object load_trusted_devices() const;

    // Replaces every location's file with a snapshot of `devices`; a location
    // that fails is skipped. Never throws.
    void save_trusted_devices(const Guarded<boost::json::object>& devices);

private:
    DataFolders folders_;
    std::mutex save_mutex_;
};

}  // namespace kelvora::identity

#pragma once
// The two folders that hold the rig's JSON files, and the file helpers that the
// identity and trusted-devices files share.
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::identity {

// One place a data file is kept. `slot` 0 is BASE_DIR, 1 the per-user folder;
// writers keep one mutex per slot.
struct Location {
    std::filesystem::path path;
    int slot = 0;
};

// BASE_DIR and the per-user folder ~/.kelvora.
struct DataFolders {
    std::filesystem::path base_dir;  // left out when empty
    std::filesystem::path user_dir;

    // `name` in each folder, in that order. Creates the per-user folder (with
    // its parents) on every call and leaves it out when that fails.
    std::vector<Location> locations(std::string_view name) const;
};

// ~/.kelvora under the current user's home folder.
std::filesystem::path user_data_dir();

// The JSON value of a whole file; nullopt when the file is missing, cannot be
// read, is not UTF-8 or is not one JSON document.
std::optional<boost::json::value> read_json_file(const std::filesystem::path& path);

// Creates the folder when missing and replaces the file with the value in the
// file form (indent 2, \u escapes) through a temporary file. Throws on failure.
void write_json_file(const std::filesystem::path& path, const boost::json::value& value);

// Trimmed of surrounding blanks, then with the full Unicode case mapping.
std::string trimmed_upper(std::string_view text);
std::string trimmed_lower(std::string_view text);
std::string unicode_lower(std::string_view text);
std::size_t code_point_count(std::string_view utf8);

}  // namespace kelvora::identity

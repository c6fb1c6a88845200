/*
 * Replaces a file as a whole by writing a uniquely named temporary file beside it and renaming it
 * over the target. temp_prefix gives the pattern ".NAME.tmp-" that both the writer and the
 * start-up cleaner use. temp_name_beside appends eight random hex digits to it, so the cleaner can
 * recognise leftovers by prefix and exact length.
 */
#include "util/atomic_file.hpp"

#include "platform/platform.hpp"

#include <random>
#include <string>
#include <system_error>

namespace kelvora {

namespace fs = std::filesystem;

namespace {

std::string temp_prefix(const fs::path& path) {
    // Appended piece by piece: `"." + string` trips a false -Wrestrict in GCC 12.
    std::string prefix(1, '.');
    prefix += path.filename().string();
    prefix += ".tmp-";
    return prefix;
}

fs::path temp_name_beside(const fs::path& path, std::random_device& rd) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string name = temp_prefix(path);
    unsigned bits = rd();
    // The eight hex digits take the low 32 bits of one random draw, four bits per digit, lowest
    // first.
    for (int i = 0; i < 8; ++i, bits >>= 4) name += hex[bits & 0xf];
    return path.parent_path() / name;
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view bytes) {
    std::random_device rd;
    fs::path temp;
    // A name clash (EEXIST) is retried with a new name; anything else is a real failure.
    for (int attempt = 0;; ++attempt) {
        temp = temp_name_beside(path, rd);
        try {
            platform::write_new_file(temp, bytes);
            break;
        } catch (const std::system_error& e) {
            std::error_code ec;
            // On EEXIST the file belongs to someone else and is kept; on any other error, a partly
            // written temporary file is removed.
            if (e.code() != std::errc::file_exists) fs::remove(temp, ec);
            // Attempts run from 0 to 8, so after nine name clashes in a row the EEXIST error is
            // passed on.
            if (e.code() != std::errc::file_exists || attempt >= 8) throw;
        }
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw fs::filesystem_error("cannot replace file", temp, path, ec);
    }
    // Syncing the folder makes the rename itself survive a crash; an empty parent means the
    // working folder.
    platform::sync_directory(path.parent_path().empty() ? fs::path(".") : path.parent_path());
}

void remove_leftover_temp_files(const fs::path& path) {
    const std::string prefix = temp_prefix(path);
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The prefix plus exactly eight characters matches the names temp_name_beside makes; for
        // a.json that is ".a.json.tmp-" followed by eight characters.
        if (name.size() == prefix.size() + 8 && name.compare(0, prefix.size(), prefix) == 0) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

}  // namespace kelvora

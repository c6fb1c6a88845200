/*
 * Keeps the MP4 cache folder bounded and answers whether a prepared file is present.
 * lookup_cache_file builds "<id>_<quality>.mp4", accepts it only above the size floor and
 * refreshes its times on a hit. prune_hd_cache reads the clock once and walks the folder, with
 * visit_entry collecting each MP4 with its modification time and deleting old work folders and
 * partial files. It then sorts the MP4s newest first and removes those past the limit. Filesystem
 * calls here mostly take error codes, so an entry that vanishes or refuses deletion is skipped.
 */
#include "hd/cache.hpp"

#include "platform/platform.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

namespace kelvora::hd {

namespace fs = std::filesystem;

namespace {

double seconds_since_epoch(fs::file_time_type t) {
    // Converted to the system clock so the result is on the same scale as the wall-clock `now` it
    // is compared with.
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct CacheEntry {
    fs::path path;
    double mtime;
};

// Sorts one folder entry into the MP4 list or removes it when it is stale work.
void visit_entry(const fs::directory_entry& entry, double now, std::vector<CacheEntry>& mp4s) {
    std::error_code ec;
    const std::string name = entry.path().filename().string();
    // MP4s are tested first, so a regular file ending in ".mp4" is never treated as stale work,
    // whatever its name.
    if (entry.is_regular_file(ec) && ends_with(name, ".mp4")) {
        fs::file_time_type t = entry.last_write_time(ec);
        // If the time cannot be read, the file stays out of the list, so pruning neither counts it
        // nor removes it.
        if (!ec) mp4s.push_back({entry.path(), seconds_since_epoch(t)});
        return;
    }
    const bool work_dir = name.starts_with("work_") && entry.is_directory(ec);
    // Partial means ".tmp" or ".part" anywhere in a regular file's name, for example "x.mp4.part";
    // "x.part.mp4" was already taken as an MP4.
    const bool partial = !work_dir && entry.is_regular_file(ec) &&
                         (name.find(".tmp") != std::string::npos || name.find(".part") != std::string::npos);
    if (!work_dir && !partial) return;
    fs::file_time_type t = entry.last_write_time(ec);
    // Strictly older: an entry written exactly 1200 s before `now` stays, and one written 1201 s
    // before is removed.
    if (ec || now - seconds_since_epoch(t) <= STALE_WORK_SECONDS) return;
    if (work_dir) fs::remove_all(entry.path(), ec);
    else fs::remove(entry.path(), ec);
}

}  // namespace

fs::path default_cache_dir() {
    // Absolute, so that a relative temporary folder still names it from any working folder.
    fs::path dir = platform::temp_dir() / "KelvoraHDCache";
    std::error_code ec;
    fs::path absolute = fs::absolute(dir, ec);
    // Falls back to the relative path when it cannot be made absolute.
    return ec ? dir : absolute;
}

std::string cache_file_name(std::string_view video_id, std::string_view quality) {
    std::string name(video_id);
    name += '_';
    name += quality;
    name += ".mp4";
    return name;
}

bool is_usable_media_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    std::uintmax_t size = fs::file_size(path, ec);
    // Strictly larger, so a file of exactly 50,000 bytes counts as absent.
    return !ec && size > MIN_CACHE_FILE_BYTES;
}

std::optional<fs::path> lookup_cache_file(const fs::path& cache_dir, std::string_view video_id,
                                          std::string_view quality) {
    fs::path file = cache_dir / cache_file_name(video_id, quality);
    if (!is_usable_media_file(file)) return std::nullopt;
    platform::touch_file(file);
    return file;
}

void prune_hd_cache(const fs::path& cache_dir, std::size_t max_files, std::optional<double> now) {
    try {
        std::error_code ec;
        if (!fs::is_directory(cache_dir, ec)) return;
        // `value_or` evaluates now_seconds() even when `now` is given, but then the given value is
        // used.
        const double t = now.value_or(now_seconds());
        std::vector<CacheEntry> mp4s;
        // The walk stops at the first iteration error, and the MP4s collected so far are still
        // pruned.
        for (fs::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec))
            visit_entry(*it, t, mp4s);
        std::stable_sort(mp4s.begin(), mp4s.end(),
                         [](const CacheEntry& a, const CacheEntry& b) { return a.mtime > b.mtime; });
        // Keeps indexes 0..max_files-1. With max_files 6 and nine MP4s, the three oldest go; with
        // 0, all go. Failed removals are ignored.
        for (std::size_t i = max_files; i < mp4s.size(); ++i) fs::remove(mp4s[i].path, ec);
    } catch (const std::exception& e) {
        log_debug(std::string("[HD] pruning stopped: ") + e.what());
    }
}

std::optional<fs::path> find_ffmpeg_path(const fs::path& base_dir) {
    return platform::find_program(base_dir, "ffmpeg");
}

std::optional<fs::path> find_extractor_path(const fs::path& base_dir) {
    return platform::find_program(base_dir, "yt-dlp");
}

}  // namespace kelvora::hd

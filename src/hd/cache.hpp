#pragma once
// The MP4 cache folder: file names, the size floor, pruning, and the lookup of
// the two outside programs. Every function here tolerates entries that vanish
// or refuse deletion while other workers and streams use the folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora::hd {

// A cache file counts as present only when it is larger than this (50,000 bytes).
inline constexpr std::uintmax_t MIN_CACHE_FILE_BYTES = 50000;
// The worker keeps this many MP4 files when it prunes.
inline constexpr std::size_t WORKER_KEEP_FILES = 8;
// Work folders and leftover partial files older than this are removed (seconds).
inline constexpr double STALE_WORK_SECONDS = 1200.0;

// HD_CACHE_DIR: KelvoraHDCache in the temporary folder of the current user.
std::filesystem::path default_cache_dir();

// "<video id>_<quality>.mp4". The id must already be accepted by is_safe_video_id.
std::string cache_file_name(std::string_view video_id, std::string_view quality);

// True for a regular file larger than MIN_CACHE_FILE_BYTES.
bool is_usable_media_file(const std::filesystem::path& path);

// The cache file of a safe video id and a normalised quality when present; a hit
// sets the file's times to now (a failure to do so is ignored), so files in use
// count as the newest when pruning.
std::optional<std::filesystem::path> lookup_cache_file(const std::filesystem::path& cache_dir,
                                                       std::string_view video_id, std::string_view quality);

// prune_hd_cache: keeps the `max_files` newest MP4 files (by modification time)
// and removes "work_" folders and ".tmp"/".part" files older than 1200 seconds.
// `now` is seconds since the epoch, taken once (the wall clock by default).
// Never throws.
void prune_hd_cache(const std::filesystem::path& cache_dir, std::size_t max_files = 6,
                    std::optional<double> now = std::nullopt);

// find_ffmpeg_path: BASE_DIR/tools, BASE_DIR, then the search path.
std::optional<std::filesystem::path> find_ffmpeg_path(const std::filesystem::path& base_dir);
// The media extractor program, looked up the same way.
std::optional<std::filesystem::path> find_extractor_path(const std::filesystem::path& base_dir);

}  // namespace kelvora::hd

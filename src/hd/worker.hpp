#pragma once
// The preparation worker: turns one HD job into a finished MP4 in the cache.
#include "hd/job.hpp"

#include <boost/json/object.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::hd {

// Where the worker finds its programs, its cache and the video site. Copied
// into every worker thread, so a worker depends on nothing else.
struct HdConfig {
    std::filesystem::path cache_dir;  // HD_CACHE_DIR
    std::filesystem::path base_dir;   // the tools are looked up here first
    std::string web_origin;           // watch URL: <origin>/watch?v=<id>
};

// Error codes written to a job's error.
inline constexpr const char* FFMPEG_NOT_FOUND = "ffmpeg_not_found";
inline constexpr const char* EXTRACTOR_NOT_INSTALLED = "extractor_not_installed";
inline constexpr const char* NO_INFO = "no_info";
inline constexpr const char* LIVE_STREAM = "live_stream";
inline constexpr const char* TOO_LONG = "too_long";
inline constexpr const char* NO_SEPARATE_HD_STREAMS = "no_separate_hd_streams";
inline constexpr const char* DOWNLOAD_MISSING = "download_missing";
inline constexpr const char* EMPTY_OUTPUT = "empty_output";

// Longest video that is prepared, in seconds.
inline constexpr double MAX_DURATION_SECONDS = 1800.0;

// _prepare_hd_worker: the body of a job's own thread. Ends the job exactly
// once, whatever happens, and removes its work folder afterwards.
void prepare_hd_worker(const HdConfig& config, std::string video_id, std::string quality, std::shared_ptr<HdJob> job);

// The refusals that the metadata alone decides: live_stream or too_long.
std::optional<std::string> refuse_by_metadata(const boost::json::object& info);

// The ffmpeg argument list, program first.
std::vector<std::string> ffmpeg_arguments(const std::filesystem::path& ffmpeg, const std::filesystem::path& video,
                                          const std::filesystem::path& audio, const std::filesystem::path& output,
                                          bool transcode_video, bool encode_audio);

// The file name of a downloaded stream: "<label>.<ext>", where an extension that
// is not plain letters and digits gives way to the fallback.
std::string stream_file_name(const std::string& label, const std::string& ext, const std::string& fallback);

// A failure description cut to its first 120 characters (code points).
std::string cut_failure(std::string_view text);

}  // namespace kelvora::hd

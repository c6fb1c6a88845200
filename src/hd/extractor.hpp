#pragma once
// The media extractor: the yt-dlp program driven through its command line.
// Every call is one child process with an argument list; a video id reaches a
// command line only inside a watch URL built from an id that is_safe_video_id
// accepted, and format ids only after safe_format_id accepted them.
#include <boost/json/object.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvora::hd {

// A failed extractor or ffmpeg run; what() is the program's own complaint.
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Format ids go to the extractor's format selector, where "/", "+", ",",
// brackets and the like have meanings of their own; only plain ids pass.
bool safe_format_id(std::string_view id);

class Extractor {
public:
    explicit Extractor(std::filesystem::path program) : program_(std::move(program)) {}

    // Metadata probe. The fast one skips the DASH and HLS manifests and translated
    // subtitles. Returns nullopt when the program printed no record; throws
    // ToolError when it failed.
    std::optional<boost::json::object> probe(const std::string& watch_url, bool fast) const;

    // Downloads one probed format straight from its direct URL to `output`, a
    // file name inside `work_dir`, without extracting the video again. `info` is
    // the probe's record (its id, title and extractor are kept).
    void download_direct(const boost::json::object& info, const boost::json::object& format,
                         const std::string& output, const std::filesystem::path& work_dir) const;

    // Extracts the video again and downloads the format `format_id` into
    // `work_dir` as "<label>.<its extension>", overwriting files that exist.
    void download_by_id(const std::string& watch_url, const std::string& format_id, const std::string& label,
                        const std::filesystem::path& work_dir) const;

    // The argument lists, without the program itself.
    static std::vector<std::string> probe_arguments(const std::string& watch_url, bool fast);
    static std::vector<std::string> direct_arguments(const std::string& info_file, const std::string& format_id,
                                                     const std::string& output);
    static std::vector<std::string> by_id_arguments(const std::string& watch_url, const std::string& format_id,
                                                    const std::string& label);

private:
    std::string run(std::vector<std::string> args, const std::filesystem::path& work_dir) const;

    std::filesystem::path program_;
};

// The record handed to the direct download: the probe's identifying members and
// a deep copy of the one format.
boost::json::object direct_download_record(const boost::json::object& info, const boost::json::object& format);

// The description of a failed run: the last non-blank line of its error output,
// else "<name> exited with status N".
std::string failure_description(const std::string& name, int exit_status, const std::string& err);

}  // namespace kelvora::hd

/*
 * Prepares one HD job: it checks the cache, locates ffmpeg and the extractor, probes the video's
 * metadata and picks streams. It then downloads video and audio in parallel into a private work
 * folder, merges them with ffmpeg and renames the result into the cache. prepare carries every
 * step and signals failure only by throwing, with either an error-code constant or a tool's
 * failure text. prepare_hd_worker turns that into exactly one finish call on the job. The worker
 * owns the WorkFolder, so the folder is removed after the job ends even when prepare throws
 * midway.
 */
#include "hd/worker.hpp"

#include "core/video.hpp"
#include "hd/cache.hpp"
#include "hd/extractor.hpp"
#include "hd/streams.hpp"
#include "platform/child_process.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

#include <exception>
#include <future>
#include <random>
#include <stdexcept>
#include <system_error>

namespace kelvora::hd {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// A direct download that leaves this much or less is not trusted.
constexpr std::uintmax_t MIN_DIRECT_DOWNLOAD_BYTES = 10000;

// The job's private folder inside the cache: "work_<video id>_<random>".
// Created on demand; removed, with everything in it, by remove() or at the end.
class WorkFolder {
public:
    WorkFolder() = default;
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder() { remove(); }

    void create(const fs::path& cache_dir, const std::string& video_id) {
        static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
        // Each thread seeds its own generator, so worker threads share no generator state.
        thread_local std::mt19937 rng{std::random_device{}()};
        // sizeof counts the terminating NUL, so the upper bound sizeof - 2 is the index of the
        // last real symbol, giving 37 choices.
        std::uniform_int_distribution<std::size_t> pick(0, sizeof ALPHABET - 2);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = "work_" + video_id + "_";
            for (int i = 0; i < 8; ++i) name += ALPHABET[pick(rng)];
            // create_directory returns false when the name already exists, which prompts a new
            // suffix; other file-system errors throw.
            if (fs::create_directory(cache_dir / name)) {
                path_ = cache_dir / name;
                return;
            }
        }
        // After 100 collisions in a row, this text becomes the job's failure description.
        throw std::runtime_error("no free work folder name");
    }
    const fs::path& path() const { return path_; }
    void remove() {
        if (path_.empty()) return;
        std::error_code ec;
        // Errors are swallowed because this also runs from the destructor, which must not throw.
        fs::remove_all(path_, ec);
        // Clearing the path makes a second call, such as the destructor's after
        // prepare_hd_worker's explicit remove, do nothing.
        path_.clear();
    }

private:
    fs::path path_;
};

// What both downloads of one job share.
struct DownloadContext {
    // All members are references, so the context must not outlive the objects prepare builds it
    // from.
    const Extractor& extractor;
    const bj::object& info;
    const std::string& watch_url;
    const fs::path& work_dir;
};

bool has_formats(const bj::object& info) {
    const bj::value* f = info.if_contains("formats");
    return f && f->is_array() && !f->get_array().empty();
}

const bj::array& formats_of(const bj::object& info) {
    // Returning a reference needs an object that outlives the call, hence the static empty array
    // when "formats" is missing or not an array.
    static const bj::array none;
    const bj::value* f = info.if_contains("formats");
    return f && f->is_array() ? f->get_array() : none;
}

// The fast probe, then the full one when the fast one gave no formats.
bj::object probe_metadata(const Extractor& extractor, const std::string& url) {
    std::optional<bj::object> info;
    try {
        info = extractor.probe(url, true);
    } catch (const std::exception& e) {
        // A failed fast probe is only logged; exceptions from the full probe below do end the job.
        log_debug(std::string("[HD] fast probe failed: ") + e.what());
    }
    // The full probe also runs when the fast probe succeeded but returned a missing or empty
    // formats list.
    if (!info || !has_formats(*info)) info = extractor.probe(url, false);
    if (!info) throw std::runtime_error(NO_INFO);
    return std::move(*info);
}

bool larger_than(const fs::path& p, std::uintmax_t bytes) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return false;
    std::uintmax_t size = fs::file_size(p, ec);
    // A missing file, a directory or an unreadable size all count as not larger.
    return !ec && size > bytes;
}

std::optional<fs::path> first_with_label(const fs::path& dir, const std::string& label) {
    const std::string prefix = label + ".";
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        // With label "audio", "audio.m4a" matches, but "audio.m4a.part" and "audiox.m4a" do not.
        if (name.starts_with(prefix) && !name.ends_with(".part")) return e.path();
    }
    return std::nullopt;
}

// _dl_direct_fmt: straight from the direct URL when the format has one over
// HTTPS, else (or when that gave no usable file) by format id.
std::optional<fs::path> dl_direct_fmt(const DownloadContext& ctx, const fs::path& out, const bj::object& format,
                                      const std::string& format_id, const std::string& label) {
    // A direct download needs both a URL and protocol exactly "https"; otherwise the id-based
    // download runs straight away.
    if (!text_field(format, "url").empty() && text_field(format, "protocol") == "https") {
        try {
            ctx.extractor.download_direct(ctx.info, format, out.filename().string(), ctx.work_dir);
            // A file of 10000 bytes or less counts as a failed direct download and falls through
            // to the fallback.
            if (larger_than(out, MIN_DIRECT_DOWNLOAD_BYTES)) return out;
        } catch (const std::exception& e) {
            log_debug(std::string("[HD] direct download failed: ") + e.what());
        }
        // What the failed attempt left must not pass for the fallback's file.
        std::error_code ec;
        fs::remove(out, ec);
    }
    ctx.extractor.download_by_id(ctx.watch_url, format_id, label, ctx.work_dir);
    // The fallback is told only the label, so its file is found by that prefix; nullopt when none
    // appeared.
    return first_with_label(ctx.work_dir, label);
}

struct Downloaded {
    fs::path video;
    fs::path audio;
};

// Both downloads at once; the first failure (video before audio) wins, but only
// after both have ended.
Downloaded download_both(const DownloadContext& ctx, const bj::object& video, const bj::object& audio) {
    auto start = [&](const bj::object& format, const std::string& label, const std::string& fallback_ext) {
        fs::path out = ctx.work_dir / stream_file_name(label, text_field(format, "ext"), fallback_ext);
        std::string id = text_field(format, "format_id");
        // out, id and label are copied because start's locals end before the task does. ctx and
        // format are referenced, which holds only because download_both waits on both futures.
        return std::async(std::launch::async, [&ctx, out, &format, id, label] {
            return dl_direct_fmt(ctx, out, format, id, label);
        });
    };
    auto video_done = start(video, "video", "mp4");
    auto audio_done = start(audio, "audio", "m4a");
    std::optional<fs::path> v, a;
    std::exception_ptr failure;
    try {
        // get blocks until the video task ends; its exception is kept rather than rethrown, so the
        // audio task is still waited for.
        v = video_done.get();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        a = audio_done.get();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    // When both downloads fail, the video's exception is the one reported.
    if (failure) std::rethrow_exception(failure);
    // A download that left no labelled file gives download_missing.
    if (!v || !a) throw std::runtime_error(DOWNLOAD_MISSING);
    return {*v, *a};
}

void run_ffmpeg(const std::vector<std::string>& args, bool transcode) {
    platform::ChildOptions options;
    options.hidden = true;
    options.below_normal_priority = transcode;
    options.output_limit = 1 << 20;
    platform::ChildResult r = platform::run_child(args, options);
    // A nonzero exit becomes a ToolError carrying the tool's error output, which prepare_hd_worker
    // later cuts to 120 characters.
    if (r.exit_status != 0) throw ToolError("ffmpeg: " + failure_description("ffmpeg", r.exit_status, r.err));
}

// Steps 2 to 17 of a preparation; returns the final file or throws with an
// error code or a failure description.
fs::path prepare(const HdConfig& cfg, const std::string& video_id, const std::string& quality, WorkFolder& work) {
    // A cache hit ends preparation before any tool is looked up, so it is served even without
    // ffmpeg or the extractor.
    if (auto hit = lookup_cache_file(cfg.cache_dir, video_id, quality)) return *hit;
    auto ffmpeg = find_ffmpeg_path(cfg.base_dir);
    if (!ffmpeg) throw std::runtime_error(FFMPEG_NOT_FOUND);
    auto program = find_extractor_path(cfg.base_dir);
    if (!program) throw std::runtime_error(EXTRACTOR_NOT_INSTALLED);
    fs::create_directories(cfg.cache_dir);
    // The cache is pruned both before the work and again after the new file lands.
    prune_hd_cache(cfg.cache_dir, WORKER_KEEP_FILES);

    const std::string watch_url = cfg.web_origin + "/watch?v=" + video_id;
    const Extractor extractor(*program);
    const bj::object info = probe_metadata(extractor, watch_url);
    if (auto refusal = refuse_by_metadata(info)) throw std::runtime_error(*refusal);
    const bj::array& formats = formats_of(info);
    StreamChoice choice = pick_streams(formats, quality, true);
    // The retry drops the HTTPS restriction only when the HTTPS-only pick lacks video or audio.
    if (!choice.video || !choice.audio) choice = pick_streams(formats, quality, false);
    if (!choice.video || !choice.audio) throw std::runtime_error(NO_SEPARATE_HD_STREAMS);
    // Any audio codec other than AAC (mp4a) is re-encoded.
    const bool encode_audio = !codec_of(*choice.audio, "acodec").starts_with("mp4a");

    // The folder is created only after every refusal, so a refused job leaves nothing on disk.
    work.create(cfg.cache_dir, video_id);
    Downloaded files = download_both({extractor, info, watch_url, work.path()}, *choice.video, *choice.audio);
    // ffmpeg writes inside the work folder, and the file takes its cache name only after the size
    // check. An ffmpeg run that fails halfway therefore leaves nothing under the final name.
    const fs::path output = work.path() / "out.tmp.mp4";
    run_ffmpeg(ffmpeg_arguments(*ffmpeg, files.video, files.audio, output, choice.transcode, encode_audio),
               choice.transcode);
    if (!larger_than(output, MIN_CACHE_FILE_BYTES)) throw std::runtime_error(EMPTY_OUTPUT);
    const fs::path final_file = cfg.cache_dir / cache_file_name(video_id, quality);
    fs::rename(output, final_file);
    prune_hd_cache(cfg.cache_dir, WORKER_KEEP_FILES);
    return final_file;
}

}  // namespace

std::optional<std::string> refuse_by_metadata(const bj::object& info) {
    if (json::is_given(info.if_contains("is_live"))) return LIVE_STREAM;
    // A missing duration reads as 0 and passes; 1800.5 seconds is refused.
    if (number_field(info, "duration") > MAX_DURATION_SECONDS) return TOO_LONG;
    return std::nullopt;
}

std::vector<std::string> ffmpeg_arguments(const fs::path& ffmpeg, const fs::path& video, const fs::path& audio,
                                          const fs::path& output, bool transcode_video, bool encode_audio) {
    std::vector<std::string> a = {ffmpeg.string(), "-y", "-loglevel", "error",
                                  "-i", video.string(), "-i", audio.string()};
    if (transcode_video) a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "21", "-pix_fmt", "yuv420p"});
    else a.insert(a.end(), {"-c:v", "copy"});
    if (encode_audio) a.insert(a.end(), {"-c:a", "aac", "-b:a", "160k"});
    else a.insert(a.end(), {"-c:a", "copy"});
    // +faststart moves the MP4 index to the front of the file.
    a.insert(a.end(), {"-movflags", "+faststart", output.string()});
    return a;
}

std::string stream_file_name(const std::string& label, const std::string& ext, const std::string& fallback) {
    // "webm" gives "video.webm"; "", a 17-character extension or "m4a?x" give the fallback, as in
    // "video.mp4".
    bool plain = !ext.empty() && ext.size() <= 16;
    for (char c : ext) plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    return label + "." + (plain ? ext : fallback);
}

std::string cut_failure(std::string_view text) {
    std::size_t count = 0, i = 0;
    for (; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 sequence; every other byte starts a code
        // point.
        bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        // The loop stops at the 121st lead byte, so i lands just past the 120th code point with
        // all its continuation bytes. A 200-character ASCII text keeps 120 characters; a shorter
        // text stays whole.
        if (lead && ++count > 120) break;
    }
    return std::string(text.substr(0, i));
}

void prepare_hd_worker(const HdConfig& config, std::string video_id, std::string quality, std::shared_ptr<HdJob> job) {
    // Normalising first means the cache name and the "1080" row both see the same quality text.
    quality = normalize_video_quality(quality);
    WorkFolder work;
    std::optional<fs::path> result;
    std::string error;
    try {
        result = prepare(config, video_id, quality, work);
    } catch (const std::exception& e) {
        error = cut_failure(e.what());
    } catch (...) {
        // Exceptions not derived from std::exception still end the job.
        error = "unknown failure";
    }
    // Exactly one of the two finish calls runs.
    if (result) job->finish_ready(result->string());
    else job->finish_failed(std::move(error));
    // The folder is removed after the job is finished; the destructor does the same if this line
    // is not reached.
    work.remove();
}

}  // namespace kelvora::hd

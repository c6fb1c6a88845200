/*
 * Serves the HD HTTP endpoints. resolve_hd checks the id, answers ready for a cached file, and
 * otherwise starts or reuses a job. It waits up to one second, then reports ready, pending or a
 * refusal reason. serve_hd_video streams the cached MP4 for GET, or only its headers for HEAD,
 * honouring the first range of a "bytes=" header through parse_byte_range.
 */
#include "hd/routes.hpp"

#include "core/app.hpp"
#include "core/video.hpp"
#include "hd/registry.hpp"
#include "http/route_table.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <filesystem>

namespace kelvora::hd {

namespace bj = boost::json;

namespace {

// How long a resolve request waits for its job before answering pending.
constexpr std::chrono::milliseconds RESOLVE_WAIT{1000};

// A decimal integer, optionally signed, blanks around it allowed. Values beyond
// ±2^62 are held there: every such range ends up clamped to the file anyway.
std::optional<std::int64_t> parse_range_number(std::string_view text) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign or a blank text is rejected.
    if (text.empty()) return std::nullopt;
    constexpr std::int64_t LIMIT = std::int64_t{1} << 62;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Saturates instead of overflowing: "99999999999999999999" parses as 2^62.
        value = value > LIMIT / 10 ? LIMIT : std::min(LIMIT, value * 10 + (c - '0'));
    }
    // Negative results are allowed here; parse_byte_range clamps them into the file.
    return negative ? -value : value;
}

// The quality of a request: `q`, else video_quality of server_state; normalised.
std::string requested_quality(App& app, const http::Request& req) {
    const std::string* q = req.params.get("q");
    return normalize_video_quality(q ? std::string_view(*q) : std::string_view(app.video_quality()));
}

bj::object ready_answer(const std::string& id, const std::string& quality) {
    return {{"ok", true},
            {"quality", quality},
            {"url", "http://127.0.0.1:" + std::to_string(PORT) + "/api/hd_video?id=" + id + "&q=" + quality}};
}

bj::object refusal(std::string_view reason) { return {{"ok", false}, {"pending", false}, {"reason", reason}}; }

}  // namespace

ByteRange parse_byte_range(std::string_view header, std::int64_t size) {
    const ByteRange whole{0, size - 1, false};
    // Any header not starting with "bytes=" gets the whole file with status 200.
    if (!header.starts_with("bytes=")) return whole;
    std::string_view range_text = header.substr(header.find('=') + 1);
    // Only the first range of a list is used: "bytes=0-99, 200-299" is read as "0-99".
    range_text = trim(range_text.substr(0, range_text.find(',')));
    const std::size_t dash = range_text.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view first = range_text.substr(0, dash), second = range_text.substr(dash + 1);
    std::int64_t start, end = size - 1;
    // Suffix form: "bytes=-500" with size 2000 gives 1500..1999, and "bytes=-5000" starts at 0.
    if (first.empty() && !second.empty()) {
        auto n = parse_range_number(second);
        if (!n) return whole;
        start = std::max<std::int64_t>(0, size - *n);
    } else {
        // Open forms: "bytes=100-" runs to size-1, and "bytes=-" gives 0..size-1, still marked
        // partial.
        auto s = first.empty() ? std::optional<std::int64_t>(0) : parse_range_number(first);
        auto e = second.empty() ? std::optional<std::int64_t>(size - 1) : parse_range_number(second);
        if (!s || !e) return whole;
        start = *s;
        end = *e;
    }
    // With size 1000, "bytes=1500-2000" becomes 999..999; for "500-100", end is raised to the
    // start, giving 500..500.
    start = std::max<std::int64_t>(0, std::min(start, size - 1));
    end = std::max(start, std::min(end, size - 1));
    // Partial whenever a range was parsed, even when it spans the whole file.
    return {start, end, true};
}

http::Reply serve_hd_video(App& app, HdRegistry& registry, const http::Request& req, bool head_only) {
    const std::string id = req.params.get_or("id", "");
    const std::string quality = requested_quality(app, req);
    // The lookup also rejects unsafe ids and refreshes the file's times.
    std::optional<std::filesystem::path> file = registry.get_cached_hd_path(id, quality);
    if (!file) return http::plain_reply(404);

    // A file gone since the lookup throws here, before anything is sent.
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(*file));
    const ByteRange range = parse_byte_range(req.header("Range"), size);
    http::Reply r;
    r.status = range.partial ? 206 : 200;
    r.header("Content-Type", "video/mp4");
    r.header("Accept-Ranges", "bytes");
    if (range.partial)
        r.header("Content-Range", "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) + "/" +
                                      std::to_string(size));
    // The length sent matches the slice that FileBody reads below.
    r.header("Content-Length", std::to_string(range.length()));
    r.header("Cache-Control", "no-cache");
    r.header("Connection", "keep-alive");
    http::add_cors_headers(r);
    // HEAD gets the same status and headers, but no body.
    if (!head_only)
        r.file = http::FileBody{*file, static_cast<std::uint64_t>(range.start),
                                static_cast<std::uint64_t>(range.length())};
    return r;
}

http::Reply resolve_hd(App& app, HdRegistry& registry, const http::Request& req) {
    const std::string id = req.params.get_or("id", "");
    // Unsafe ids are refused before the cache or any job is touched.
    if (!is_safe_video_id(id)) return http::json_reply(refusal("invalid_id"));
    const std::string quality = requested_quality(app, req);
    if (registry.get_cached_hd_path(id, quality)) return http::json_reply(ready_answer(id, quality));

    std::shared_ptr<HdJob> job = registry.start_hd_prefetch(id, quality);
    if (!job) return http::json_reply(refusal("job_init_failed"));
    // The wait's result is ignored; the job's state is read afresh below.
    job->wait(RESOLVE_WAIT);
    // Ready counts only when the job also has a path.
    if (job->ready() && job->path()) return http::json_reply(ready_answer(id, quality));
    if (!job->done()) return http::json_reply(bj::object{{"ok", false}, {"pending", true}});
    std::string error = job->error().value_or("");
    // A failed job without an error text is reported as "failed".
    return http::json_reply(refusal(error.empty() ? "failed" : error));
}

void register_hd_routes(http::RouteTable& routes, App& app, HdRegistry& registry) {
    // The handlers capture `app` and `registry` by reference, so both must outlive the route
    // table's use of them.
    routes.get("/api/resolve_hd", [&app, &registry](const http::Request& r) { return resolve_hd(app, registry, r); });
    routes.get("/api/hd_video",
               [&app, &registry](const http::Request& r) { return serve_hd_video(app, registry, r, false); });
    routes.head("/api/hd_video",
                [&app, &registry](const http::Request& r) { return serve_hd_video(app, registry, r, true); });
}

}  // namespace kelvora::hd

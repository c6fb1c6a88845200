// /api/resolve_hd and /api/hd_video as handler functions.
#include "core/app.hpp"
#include "hd/registry.hpp"
#include "hd/routes.hpp"
#include "http/route_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using namespace kelvora;
using namespace kelvora::hd;
using namespace std::chrono_literals;

namespace {

// Builds a request aimed at /api/hd_video whichever handler gets it. The raw query is kept and
// also parsed into params. A Range header is added only for a non-empty range, so the empty
// default means no Range header at all, not an empty one.
http::Request get(std::string query, std::string range = {}, std::string method = "GET") {
    http::Request r;
    r.method = std::move(method);
    r.path = "/api/hd_video";
    r.query = query;
    r.params = QueryParams(query);
    if (!range.empty()) r.headers.emplace_back("Range", std::move(range));
    return r;
}

// Returns the first header whose name matches exactly, case included, or the sentinel "<absent>",
// so a test can assert that a header is missing with a plain string comparison.
std::string header(const http::Reply& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return "<absent>";
}

// Keeps the reply's header order, so a test can check ordering as well as presence.
std::vector<std::string> header_names(const http::Reply& r) {
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    return names;
}

// Each test gets a fresh cache folder, used as both HdConfig folders. The registry's launcher
// never downloads anything: it counts the launch and hands the job to on_launch, so each test
// decides whether and how a job ends.
class HdRoutes : public ::testing::Test {
protected:
    HdRoutes() : app(AppConfig{}) {
        std::random_device rd;
        // Two random_device draws are joined into the folder name, so test runs sharing the temp
        // directory are unlikely to collide.
        cache = fs::temp_directory_path() / ("kelvora_hd_routes_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(cache);
        registry = std::make_unique<HdRegistry>(app, HdConfig{cache, cache, "http://127.0.0.1:1"},
                                                [this](const std::string&, const std::string&, std::shared_ptr<HdJob> job) {
                                                    ++launches;
                                                    if (on_launch) on_launch(std::move(job));
                                                });
    }
    // Helpers are joined before the registry goes, so no helper thread finishes a job after its
    // registry is destroyed. remove_all takes an error_code so a failed cleanup cannot throw from
    // the destructor.
    ~HdRoutes() override {
        for (auto& t : helpers) t.join();
        registry.reset();
        std::error_code ec;
        fs::remove_all(cache, ec);
    }
    // A cached file whose byte i is i % 251, so every range shows where it came from.
    fs::path cached(const std::string& name, std::size_t size) {
        fs::path p = cache / name;
        std::ofstream f(p, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) f.put(static_cast<char>(i % 251));
        return p;
    }
    // Only the JSON body text is returned, so tests compare whole bodies as strings, key order and
    // spacing included.
    std::string resolve(const std::string& query) { return resolve_hd(app, *registry, get(query)).body; }
    // Finishes the job from another thread after a short while.
    void finish_later(std::shared_ptr<HdJob> job, std::function<void(HdJob&)> finish) {
        // The job pointer is captured by value and outlives the registry's reference to it. The
        // 100 ms sleep lets resolve_hd begin waiting before the job ends.
        helpers.emplace_back([job, finish] {
            std::this_thread::sleep_for(100ms);
            finish(*job);
        });
    }

    App app;
    fs::path cache;
    std::unique_ptr<HdRegistry> registry;
    std::atomic<int> launches{0};
    // When left empty, launched jobs never finish, which ResolveRunningJobIsPending relies on.
    std::function<void(std::shared_ptr<HdJob>)> on_launch;
    std::vector<std::thread> helpers;
};

}  // namespace

// Worked rows with S = 60000: "bytes=-500" is the last 500 bytes, 59500..59999. A suffix longer
// than the file clamps to the whole file but stays partial. "500-100" shrinks to the single byte
// 500. A start at or past the size becomes the last byte, even when it overflows. Only the first
// of several ranges counts. Spaces and a leading plus are tolerated. A negative start, letters, a
// missing dash, "Bytes", another unit or extra dashes all give a non-partial whole file.
TEST_F(HdRoutes, RangeTable) {
    const std::int64_t S = 60000;
    struct Case {
        const char* header;
        bool partial;
        std::int64_t start, end;
    };
    const Case cases[] = {
        {"", false, 0, S - 1},
        {"bytes=0-", true, 0, S - 1},
        {"bytes=100-199", true, 100, 199},
        {"bytes=-500", true, S - 500, S - 1},
        {"bytes=-70000", true, 0, S - 1},
        {"bytes=-0", true, S - 1, S - 1},
        {"bytes=-", true, 0, S - 1},
        {"bytes=500-100", true, 500, 500},
        {"bytes=60000-", true, S - 1, S - 1},
        {"bytes=99999999999999999999999-", true, S - 1, S - 1},
        {"bytes=0-10,20-30", true, 0, 10},
        {"bytes= 5 - 9 ", true, 5, 9},
        {"bytes=+5-9", true, 5, 9},
        {"bytes=-5-9", false, 0, S - 1},
        {"bytes=abc-", false, 0, S - 1},
        {"bytes=100", false, 0, S - 1},
        {"Bytes=0-", false, 0, S - 1},
        {"items=0-5", false, 0, S - 1},
        {"bytes=1-2-3", false, 0, S - 1},
    };
    for (const auto& c : cases) {
        // The header text goes into every failure message, so a failing row can be told apart.
        ByteRange r = parse_byte_range(c.header, S);
        EXPECT_EQ(r.partial, c.partial) << c.header;
        EXPECT_EQ(r.start, c.start) << c.header;
        EXPECT_EQ(r.end, c.end) << c.header;
    }
}

// For "bytes=100-199" the length is 199 - 100 + 1 = 100. The reply names a slice of the cached
// file through path, offset and length instead of filling the body. The header order is asserted
// exactly, not just the set of headers.
TEST_F(HdRoutes, PartialReplyHeadersInOrder) {
    fs::path file = cached("abcdef_720.mp4", 60000);
    http::Reply r = serve_hd_video(app, *registry, get("id=abcdef&q=720", "bytes=100-199"));
    EXPECT_EQ(r.status, 206u);
    EXPECT_EQ(header_names(r),
              (std::vector<std::string>{"Content-Type", "Accept-Ranges", "Content-Range", "Content-Length",
                                        "Cache-Control", "Connection", "Access-Control-Allow-Origin",
                                        "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"}));
    EXPECT_EQ(header(r, "Content-Type"), "video/mp4");
    EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
    EXPECT_EQ(header(r, "Content-Range"), "bytes 100-199/60000");
    EXPECT_EQ(header(r, "Content-Length"), "100");
    EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
    EXPECT_EQ(header(r, "Connection"), "keep-alive");
    ASSERT_TRUE(r.file);
    EXPECT_EQ(r.file->path, file);
    EXPECT_EQ(r.file->offset, 100u);
    EXPECT_EQ(r.file->length, 100u);
    EXPECT_TRUE(r.body.empty());
}

TEST_F(HdRoutes, WholeFileAndHead) {
    cached("abcdef_1080.mp4", 60000);
    // "Bytes" with a capital letter is not a valid unit, so this is a plain 200 with no
    // Content-Range and the full 60000 bytes.
    http::Reply whole = serve_hd_video(app, *registry, get("id=abcdef&q=1080", "Bytes=0-"));
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(header(whole, "Content-Range"), "<absent>");
    EXPECT_EQ(header(whole, "Content-Length"), "60000");
    ASSERT_TRUE(whole.file);
    EXPECT_EQ(whole.file->offset, 0u);
    EXPECT_EQ(whole.file->length, 60000u);

    // The trailing true marks a HEAD request. Because "bytes=0-" is a valid range it answers 206
    // with the same header list as the GET it mirrors, but carries no file and no body.
    http::Reply head = serve_hd_video(app, *registry, get("id=abcdef&q=1080", "bytes=0-", "HEAD"), true);
    http::Reply full = serve_hd_video(app, *registry, get("id=abcdef&q=1080", "bytes=0-"));
    EXPECT_EQ(head.status, 206u);
    EXPECT_EQ(head.headers, full.headers);
    EXPECT_FALSE(head.file);
    EXPECT_TRUE(head.body.empty());
}

TEST_F(HdRoutes, MissingFileIsAnEmpty404) {
    // 50000 bytes is treated as absent. The other queries cover an uncached id, a five-character
    // id, no id and a path-like id; every one gets the same bare two-header 404.
    cached("small1_720.mp4", 50000);  // at the floor: not in the cache
    for (const char* query : {"id=small1&q=720", "id=abcdef&q=720", "id=abc&q=720", "q=720", "id=..%2Fetc"}) {
        http::Reply r = serve_hd_video(app, *registry, get(query));
        EXPECT_EQ(r.status, 404u) << query;
        EXPECT_EQ(r.headers, (http::Headers{{"Content-Length", "0"}, {"Connection", "keep-alive"}})) << query;
        EXPECT_FALSE(r.file);
        EXPECT_TRUE(r.body.empty());
    }
    EXPECT_EQ(launches, 0);  // streaming never starts a job
}

// A missing or empty q falls back to server_state.video_quality. An explicit q=720 overrides the
// session value and finds no file.
TEST_F(HdRoutes, StreamQualityFallsBackToSession) {
    cached("abcdef_1080.mp4", 60000);
    {
        // server_state is written under state_lock, the same lock the handler's readers take.
        std::lock_guard lock(app.state_lock);
        app.server_state.video_quality = "1080";
    }
    EXPECT_EQ(serve_hd_video(app, *registry, get("id=abcdef")).status, 200u);
    EXPECT_EQ(serve_hd_video(app, *registry, get("id=abcdef&q=")).status, 200u);
    EXPECT_EQ(serve_hd_video(app, *registry, get("id=abcdef&q=720")).status, 404u);
}

TEST_F(HdRoutes, ResolveInvalidId) {
    // A five-character id and an empty query both fail validation before any job is considered.
    EXPECT_EQ(resolve("id=abcde"), R"({"ok": false, "pending": false, "reason": "invalid_id"})");
    EXPECT_EQ(resolve(""), R"({"ok": false, "pending": false, "reason": "invalid_id"})");
    EXPECT_EQ(launches, 0);
}

TEST_F(HdRoutes, ResolveCachedAnswersAtOnceWithoutAJob) {
    cached("abcdef_720.mp4", 60000);
    // "720p" is accepted and reported back as "720". A cached file answers at once, and find_job
    // confirms no job was registered.
    EXPECT_EQ(resolve("id=abcdef&q=720p"),
              R"({"ok": true, "quality": "720", "url": "http://127.0.0.1:8080/api/hd_video?id=abcdef&q=720"})");
    EXPECT_EQ(launches, 0);
    EXPECT_EQ(registry->find_job("abcdef", "720"), nullptr);
}

TEST_F(HdRoutes, ResolveWithoutQualityUsesTheSessionQuality) {
    cached("abcdef_1080.mp4", 60000);
    {
        std::lock_guard lock(app.state_lock);
        app.server_state.video_quality = "1080";
    }
    EXPECT_EQ(resolve("id=abcdef"),
              R"({"ok": true, "quality": "1080", "url": "http://127.0.0.1:8080/api/hd_video?id=abcdef&q=1080"})");
}

// Three jobs end three ways: ready during the wait, failed with a reason, and failed with an empty
// reason. The empty reason is reported as "failed".
TEST_F(HdRoutes, ResolveJobThatEndsWithinTheWait) {
    on_launch = [this](std::shared_ptr<HdJob> job) {
        finish_later(job, [](HdJob& j) { j.finish_ready("/cache/abcdef_720.mp4"); });
    };
    EXPECT_EQ(resolve("id=abcdef&q=720"),
              R"({"ok": true, "quality": "720", "url": "http://127.0.0.1:8080/api/hd_video?id=abcdef&q=720"})");
    on_launch = [this](std::shared_ptr<HdJob> job) { finish_later(job, [](HdJob& j) { j.finish_failed("too_long"); }); };
    EXPECT_EQ(resolve("id=ghijkl&q=720"), R"({"ok": false, "pending": false, "reason": "too_long"})");
    // This launcher finishes the job synchronously, before the resolve starts waiting on it.
    on_launch = [](std::shared_ptr<HdJob> job) { job->finish_failed(""); };
    EXPECT_EQ(resolve("id=mnopqr&q=720"), R"({"ok": false, "pending": false, "reason": "failed"})");
    // The failed job answers again within its 30 seconds, without a new start.
    EXPECT_EQ(resolve("id=ghijkl&q=720"), R"({"ok": false, "pending": false, "reason": "too_long"})");
    EXPECT_EQ(launches, 3);
}

// With no on_launch the job never ends. The first resolve waits at least about 900 ms before
// answering pending. The second reuses the running job, so launches stays at 1.
TEST_F(HdRoutes, ResolveRunningJobIsPending) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(resolve("id=abcdef&q=720"), R"({"ok": false, "pending": true})");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_EQ(resolve("id=abcdef&q=720"), R"({"ok": false, "pending": true})");
    EXPECT_EQ(launches, 1);
}

TEST_F(HdRoutes, Registered) {
    http::RouteTable routes;
    register_hd_routes(routes, app, *registry);
    EXPECT_TRUE(routes.find("GET", "/api/resolve_hd"));
    EXPECT_TRUE(routes.find("GET", "/api/hd_video"));
    EXPECT_TRUE(routes.find("HEAD", "/api/hd_video"));
    // HEAD is registered for the video route only, not for resolve.
    EXPECT_FALSE(routes.find("HEAD", "/api/resolve_hd"));
}

/*
 * Checks the frame in front of the route table: OPTIONS answers, API dispatch, handler exceptions
 * turned into 500 replies, and static files served from a public folder under a base directory.
 * Each test gets its own temporary base holding a public tree, a file named with a literal %2F,
 * and a file beside public that the traversal cases aim at. make() builds a Frame with a few fixed
 * routes and an optional redirect, and get() unwraps the optional reply of respond.
 */
#include "http/frame.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace kelvora::http;

namespace {

std::string header_of(const Reply& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return "<none>";
}

class FrameTest : public ::testing::Test {
protected:
    FrameTest() {
        // The seed and test name keep the folders of separate runs apart, and remove_all first
        // clears any leftover from an earlier run.
        base = fs::temp_directory_path() / ("kelvora_frame_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        fs::create_directories(base / "public" / "sub");
        write(base / "public" / "app.js", "js");
        // Differs from app.js only by case, to show that type lookup by extension is case
        // sensitive.
        write(base / "public" / "app.JS", "JS");
        write(base / "public" / "sub" / "p.png", "png");
        write(base / "public" / "..%2F..", "literal");
        write(base / "trusted_devices.json", "secret");
    }
    ~FrameTest() override { fs::remove_all(base); }
    static void write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

    // With cloud set, the redirect callback yields a fixed URL, otherwise nullopt; the throwing
    // routes exercise the 500 path and the silent HEAD failure.
    Frame make(bool cloud = false) {
        RouteTable routes;
        routes.get("/api/fail", [](const Request&) -> Reply { throw std::runtime_error("boom"); });
        routes.post("/api/fail", [](const Request&) -> Reply { throw std::runtime_error("boom"); });
        routes.head("/api/hd_video", [](const Request&) -> Reply { throw std::runtime_error("boom"); });
        routes.get("/api/ok", [](const Request&) { return json_reply(boost::json::object{{"a", 1}}); });
        FrameConfig cfg{base, [cloud]() -> std::optional<std::string> {
                            if (cloud) return std::string("https://cloud.example/?r=R&s=S&k=K&code=AC-12345");
                            return std::nullopt;
                        }};
        return Frame(std::move(routes), cfg);
    }
    Reply get(const Frame& f, const std::string& path, const std::string& method = "GET") {
        Request r;
        r.method = method;
        r.path = path;
        auto reply = f.respond(r);
        EXPECT_TRUE(reply.has_value());
        // A missing reply counts as a failure and becomes a default Reply so the test can
        // continue.
        return reply ? *reply : Reply{};
    }
    fs::path base;
};

}  // namespace

TEST_F(FrameTest, StaticPathsNeverLeaveThePublicFolder) {
    Frame f = make();
    struct Case { const char* path; unsigned status; const char* body; };
    // Traced: /sub/../app.js resolves back into public and is served; /public/../app.js is taken
    // under public, so it also lands on app.js; /../publicx/a gets 403, so containment is judged
    // by path component, not by text prefix; //etc/passwd stays relative and is 404; backslashes
    // are not separators, so that case is just a missing file.
    const Case cases[] = {
        {"/app.js", 200, "js"}, {"//app.js", 200, "js"}, {"/sub/../app.js", 200, "js"}, {"/sub/p.png", 200, "png"},
        {"/../trusted_devices.json", 403, "403 Forbidden"}, {"/sub/../../trusted_devices.json", 403, "403 Forbidden"},
        {"/public/../..", 403, "403 Forbidden"}, {"/public/../app.js", 200, "js"}, {"/..%2F..", 200, "literal"}, {"/..", 403, "403 Forbidden"},
        {"/../public/app.js", 200, "js"}, {"/../publicx/a", 403, "403 Forbidden"},
        {"/etc/passwd", 404, "404 Not Found"}, {"//etc/passwd", 404, "404 Not Found"},
        {"/..\\..\\trusted_devices.json", 404, "404 Not Found"}, {"/sub", 404, "404 Not Found"},
        {"/", 404, "404 Not Found"}, {"/missing.html", 404, "404 Not Found"},
    };
    for (const auto& c : cases) {
        Reply r = get(f, c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
}

TEST_F(FrameTest, StaticHeadersAndTypes) {
    Frame f = make();
    Reply js = get(f, "/app.js");
    ASSERT_EQ(js.headers.size(), 6u);
    EXPECT_EQ(js.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/javascript"}));
    EXPECT_EQ(js.headers[1], (std::pair<std::string, std::string>{"Content-Length", "2"}));
    EXPECT_EQ(js.headers[2], (std::pair<std::string, std::string>{"Connection", "keep-alive"}));
    EXPECT_EQ(header_of(get(f, "/app.JS"), "Content-Type"), "application/octet-stream");
    Reply missing = get(f, "/nope");
    // 13 is the length of the body 404 Not Found.
    EXPECT_EQ(missing.headers, (Headers{{"Content-Length", "13"}, {"Connection", "keep-alive"}}));

    struct Case { const char* path; const char* type; };
    for (const Case& c : {Case{"a.html", "text/html; charset=utf-8"}, Case{"a.css", "text/css"}, Case{"a.jpeg", "image/jpeg"},
                          Case{"a.jpg", "image/jpeg"}, Case{"a.svg", "image/svg+xml"}, Case{"a.png", "image/png"},
                          Case{"a.htm", "application/octet-stream"}})
        EXPECT_EQ(static_content_type(c.path), c.type);
}

// Without public/index.html, /index.html falls through to the base folder's file; once the public
// one exists, / serves it as HTML. With a redirect set, /index.html answers 302 with Location and
// zero length, while other files are still served.
TEST_F(FrameTest, IndexStep) {
    Frame f = make();
    EXPECT_EQ(get(f, "/").status, 404u) << "no index file: the public folder is not a file";
    write(base / "index.html", "base index");
    EXPECT_EQ(get(f, "/index.html").body, "base index");
    write(base / "public" / "index.html", "public index");
    Reply r = get(f, "/");
    EXPECT_EQ(r.body, "public index");
    EXPECT_EQ(header_of(r, "Content-Type"), "text/html; charset=utf-8");

    Frame cloud = make(true);
    Reply redirect = get(cloud, "/index.html");
    EXPECT_EQ(redirect.status, 302u);
    EXPECT_EQ(redirect.headers, (Headers{{"Location", "https://cloud.example/?r=R&s=S&k=K&code=AC-12345"}, {"Content-Length", "0"}}));
    EXPECT_EQ(get(cloud, "/app.js").status, 200u);
}

TEST_F(FrameTest, MethodsAndFailures) {
    Frame f = make();
    Reply options = get(f, "/anything/at/all", "OPTIONS");
    EXPECT_EQ(options.status, 200u);
    EXPECT_EQ(options.headers.size(), 5u);
    EXPECT_EQ(header_of(options, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS");

    Reply head = get(f, "/api/state", "HEAD");
    EXPECT_EQ(head.headers, (Headers{{"Content-Length", "0"}, {"Connection", "keep-alive"}}));

    Reply failed = get(f, "/api/fail");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.headers, (Headers{{"Content-Length", "0"}, {"Connection", "keep-alive"}}));
    EXPECT_EQ(get(f, "/api/fail", "POST").status, 500u);

    Reply unknown_post = get(f, "/api/nothing", "POST");
    EXPECT_EQ(unknown_post.status, 404u);
    // An unknown POST gets an empty 404, unlike the text body of a static miss.
    EXPECT_EQ(unknown_post.body, "");

    Request head_fail;
    head_fail.method = "HEAD";
    head_fail.path = "/api/hd_video";
    EXPECT_FALSE(f.respond(head_fail).has_value()) << "a failing HEAD sends nothing further";

    EXPECT_EQ(get(f, "/api/ok/").status, 404u) << "paths match exactly";
    EXPECT_EQ(get(f, "/api/ok").body, R"({"a": 1})");
}

/*
 * Drives the command routes directly through a route table, with no server, on an App whose clock
 * is pinned to a settable value so every timestamp is predictable. POSTs to /api/command queue
 * commands, /api/wake_check peeks at the queue, and /api/poll hands one command out while also
 * taking a player report from its query. Tests then read the outcome back from app.server_state,
 * app.play_history and app.command_queue.
 */
#include "core/app.hpp"
#include "core/routes.hpp"
#include "http/route_table.hpp"
#include "util/json.hpp"

#include "build_config.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace bj = boost::json;
using namespace kelvora;

namespace {

class CommandRoutes : public ::testing::Test {
protected:
    // The lambda reads clock at each call, so a test moves time just by assigning it.
    CommandRoutes() : app(AppConfig{}) {
        app.now = [this] { return clock; };
        register_command_routes(routes, app);
    }
    // GET carries the text as the query string and as parsed params, other methods carry it as the
    // body; the handler is called directly, so anything it throws reaches the test.
    http::Reply call(const std::string& method, const std::string& path, const std::string& query_or_body = "") {
        http::Request r;
        r.method = method;
        r.path = path;
        if (method == "GET") {
            r.query = query_or_body;
            r.params = QueryParams(query_or_body);
        } else {
            r.body = query_or_body;
        }
        const http::Handler* h = routes.find(method, path);
        EXPECT_NE(h, nullptr) << path;
        return (*h)(r);
    }
    bj::value call_json(const std::string& method, const std::string& path, const std::string& arg = "") {
        return bj::parse(call(method, path, arg).body);
    }
    double clock = 500.0;
    App app;
    http::RouteTable routes;
};

}  // namespace

TEST_F(CommandRoutes, PostReplyAndStateCopy) {
    http::Reply r = call("POST", "/api/command", R"({"command": "pause", "app": "music"})");
    EXPECT_EQ(r.status, 200u);
    // rfind from position 0 can match only at the start, which makes this a prefix check that pins
    // key order and spacing.
    EXPECT_EQ(r.body.rfind(R"({"status": "ok", "action": "pause", "state": {"connected": false, "game_online": false, )", 0), 0u)
        << r.body;
    bj::value j = bj::parse(r.body);
    EXPECT_EQ(j.at("state").at("last_phone_ping"), 500.0);
    EXPECT_EQ(j.at("state").as_object().size(), 15u);

    // After both posts the queue holds exactly one entry.
    bj::value none = call_json("POST", "/api/command", R"({"foo": 1})");
    EXPECT_TRUE(none.at("action").is_null());
    EXPECT_EQ(app.command_queue.size(), 1u);

    bj::value renamed = call_json("POST", "/api/command", R"({"action": "play", "id": "abcdefghijk"})");
    EXPECT_EQ(renamed.at("action"), "play") << "the reply names the command as sent";
}

// The bodies are not JSON, not an object, followed by trailing text, bad bytes or NaN; each must
// throw without queueing anything or stamping the phone ping.
TEST_F(CommandRoutes, PostRejectsBodiesThatAreNotObjects) {
    for (const char* body : {"", "[]", "\"pause\"", "{", "{\"action\": \"pause\"} trailing", "\xff\xfe", "{\"a\": NaN}"}) {
        EXPECT_THROW(call("POST", "/api/command", body), std::exception) << body;
    }
    EXPECT_TRUE(app.command_queue.empty());
    EXPECT_EQ(app.server_state.last_phone_ping, 0.0);
}

// Only next and prev turn wake true; horn alone does not, and the reply's app follows the value
// sent with prev.
TEST_F(CommandRoutes, WakeCheckCountsOnlyMediaCommands) {
    EXPECT_EQ(call("GET", "/api/wake_check").body, R"({"wake": false, "has_cmds": false, "app": "youtube"})");
    EXPECT_TRUE(app.server_state.connected);
    EXPECT_EQ(app.server_state.last_game_ping, 500.0);
    call("POST", "/api/command", R"({"action": "horn"})");
    EXPECT_EQ(call_json("GET", "/api/wake_check").at("wake"), false);
    call("POST", "/api/command", R"({"action": "next", "app": ""})");
    call("POST", "/api/command", R"({"action": "prev", "app": "spotify"})");
    EXPECT_EQ(call("GET", "/api/wake_check").body, R"({"wake": true, "has_cmds": true, "app": "spotify"})");
    EXPECT_EQ(app.command_queue.size(), 2u) << "the wake check takes nothing";
}

// next was posted after horn yet comes out first; a non-media command also carries its posted
// object under data.
TEST_F(CommandRoutes, PollHandsOutOneCommandMediaFirst) {
    call("POST", "/api/command", R"({"action": "horn"})");
    call("POST", "/api/command", R"({"action": "next"})");
    EXPECT_EQ(call_json("GET", "/api/poll").at("command"), "next");
    bj::value cockpit = call_json("GET", "/api/poll");
    EXPECT_EQ(cockpit.at("command"), "horn");
    EXPECT_EQ(cockpit.at("data").at("action"), "horn");
    EXPECT_EQ(call("GET", "/api/poll").body, R"({"command": null, "data": null})");
}

TEST_F(CommandRoutes, PollReportUpdatesStateAndHistory) {
    call("GET", "/api/poll", "playing=1&time=12.5&duration=200&title=Ba%C5%9Fl%C4%B1k&channel=Kanal&id=aaaaaaaaaaa");
    const ServerState& s = app.server_state;
    EXPECT_TRUE(s.playing);
    EXPECT_EQ(s.time, 12.5);
    EXPECT_EQ(s.duration, 200.0);
    EXPECT_EQ(s.title, "Başlık");
    EXPECT_EQ(s.id, "aaaaaaaaaaa");
    ASSERT_EQ(app.play_history.size(), 1u);
    EXPECT_EQ(app.play_history[0].thumbnail, std::string("https://") + build::video_image_host + "/vi/aaaaaaaaaaa/hqdefault.jpg");
    EXPECT_EQ(app.play_history[0].channel, "Kanal");

    call("GET", "/api/poll", "playing=1&id=aaaaaaaaaaa&title=");
    EXPECT_EQ(app.play_history.size(), 1u) << "same id again adds nothing";
    EXPECT_EQ(s.title, "Başlık") << "empty title keeps the old one";
    // aaa is added again after bbb although it is already in history, so the skip seen above
    // applies to a repeat of the newest entry; the newest sits at index 0.
    call("GET", "/api/poll", "id=bbbbbbbbbbb");
    call("GET", "/api/poll", "id=aaaaaaaaaaa");
    EXPECT_EQ(app.play_history.size(), 3u);
    EXPECT_EQ(app.play_history[0].id, "aaaaaaaaaaa");

    call("GET", "/api/poll", "");
    EXPECT_FALSE(s.playing) << "no playing parameter means not playing";
    EXPECT_EQ(s.time, 0.0);
}

// 51 ids are capped at 50: vid0 drops out, vid50 leads and vid1 is last.
TEST_F(CommandRoutes, HistoryHoldsFifty) {
    for (int i = 0; i < 51; ++i) call("GET", "/api/poll", "id=vid" + std::to_string(i));
    ASSERT_EQ(app.play_history.size(), 50u);
    EXPECT_EQ(app.play_history.front().id, "vid50");
    EXPECT_EQ(app.play_history.back().id, "vid1");
}

// The poll that hands out the waiting play ignores its report, so time=bad does not throw here;
// state keeps the title and playing flag set by the play post, though the game ping is still
// stamped at 500.
TEST_F(CommandRoutes, ReportIgnoredWhilePlayWaits) {
    call("POST", "/api/command", R"({"action": "play", "id": "abcdefghijk", "title": "New"})");
    call("POST", "/api/command", R"({"action": "next"})");
    bj::value first = call_json("GET", "/api/poll", "playing=0&time=bad&title=Old&id=zzzzzzzzzzz");
    EXPECT_EQ(first.at("command"), "play_id");
    EXPECT_TRUE(app.server_state.playing);
    EXPECT_EQ(app.server_state.title, "New");
    EXPECT_TRUE(app.play_history.empty());
    EXPECT_EQ(app.server_state.last_game_ping, 500.0);
    call("GET", "/api/poll", "playing=0&id=zzzzzzzzzzz");
    EXPECT_FALSE(app.server_state.playing) << "once taken, reports count again";
}

// Fields parse in turn: a bad time throws after playing is set, inf in duration throws after time
// is set, and neither failing poll stamps the game ping or takes the queued next.
TEST_F(CommandRoutes, BadNumbersFailAfterPlayingWasSet) {
    call("POST", "/api/command", R"({"action": "next"})");
    app.server_state.time = 9.0;
    EXPECT_THROW(call("GET", "/api/poll", "playing=1&time=abc&id=aaaaaaaaaaa"), std::exception);
    EXPECT_TRUE(app.server_state.playing);
    EXPECT_EQ(app.server_state.time, 9.0);
    EXPECT_THROW(call("GET", "/api/poll", "playing=0&time=4&duration=inf"), std::exception);
    EXPECT_FALSE(app.server_state.playing);
    EXPECT_EQ(app.server_state.time, 4.0) << "time stands when only duration is bad";
    EXPECT_TRUE(app.play_history.empty());
    EXPECT_EQ(app.server_state.last_game_ping, 0.0);
    EXPECT_EQ(app.command_queue.size(), 1u) << "no command handed out";
}

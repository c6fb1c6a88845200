/*
 * Drives the status, command and telemetry routes through a real RouteTable, with an App whose
 * clock is a field the test sets. It checks the exact /api/state and /api/probe bodies and how
 * contact times decide the connected flags. get builds an http::Request the way the server would
 * and calls the registered handler directly. Values the handlers write under app.state_lock are
 * read back under the same lock. The timing cases show a five-second contact window: contact at
 * 1000.0 still counts at 1004.9 and no longer at 1005.0.
 */
#include "core/app.hpp"
#include "core/routes.hpp"
#include "http/route_table.hpp"
#include "util/json.hpp"

#include "build_config.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace bj = boost::json;
using namespace kelvora;

namespace {

// Fixed identity values let the expected bodies spell them out verbatim.
AppConfig test_config() {
    AppConfig c;
    c.identity.rig_id = "RIG-7F3A";
    c.identity.session_id = "sess-1";
    c.identity.dynamic_url = "https://cloud.example/?r=RIG-7F3A&s=sess-1&k=key";
    c.session_slug = "AC-K7M2Q";
    return c;
}

class StatusRoutes : public ::testing::Test {
protected:
    // The clock lambda captures this and reads clock on each call, so a test moves time just by
    // assigning to clock. All three route groups are registered because state tests also call
    // /api/poll and /api/cockpit_poll.
    StatusRoutes() : app(test_config()) {
        app.now = [this] { return clock; };
        register_status_routes(routes, app);
        register_command_routes(routes, app);
        register_telemetry_routes(routes, app);
    }
    // The default client is a LAN address, which the routes count as a phone unless the query says
    // otherwise.
    http::Reply get(const std::string& path, const std::string& query = "",
                    const std::string& client = "192.168.1.20") {
        http::Request r;
        r.method = "GET";
        r.path = path;
        r.query = query;
        r.params = QueryParams(query);
        r.client_address = client;
        // Only the method and path select the handler; the query reaches it already split in
        // r.params.
        const http::Handler* h = routes.find("GET", path);
        EXPECT_NE(h, nullptr) << path;
        return (*h)(r);
    }
    bj::object state(const std::string& query = "", const std::string& client = "192.168.1.20") {
        return bj::parse(get("/api/state", query, client).body).as_object();
    }
    double clock = 1000.0;
    App app;
    http::RouteTable routes;
};

}  // namespace

// The phone flag is true because this very request counts as phone contact at 1000. phones_count
// stays 0 with no cloud link, and the url comes from the configured identity.
TEST_F(StatusRoutes, FreshStateForAPhone) {
    http::Reply r = get("/api/state", "source=phone");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body,
              R"({"connected": false, "game_connected": false, "phone_connected": true, "phones_count": 0, )"
              R"("cloud_connected": false, "connection_mode": "local", "rig_id": "RIG-7F3A", "session_id": "sess-1", )"
              R"("session_slug": "AC-K7M2Q", "url": "https://cloud.example/?r=RIG-7F3A&s=sess-1&k=key", )"
              R"("playing": false, "time": 0.0, "duration": 0.0, "title": "", "channel": "", "id": "", )"
              R"("thumbnail": "", "volume": 1.0, "video_quality": "720", "history": []})");
}

TEST_F(StatusRoutes, WhoIsAsking) {
    struct Case {
        const char* client;
        const char* query;
        bool phone;
    } cases[] = {
        {"127.0.0.1", "", false},
        {"::1", "", false},
        {"localhost", "", false},
        {"127.0.0.1", "source=phone", true},
        {"::1", "a=1&source=phone", true},
        {"192.168.1.20", "", true},
        {"192.168.1.20", "source=game", false},
        {"127.0.0.1", "source=game&source=phone", false},
        {"10.0.0.5", "xsource=gamer", false},
        {"10.0.0.5", "source%3Dgame", true},
        {"127.0.0.1", "note=source=phone!", true},
        {"127.0.0.2", "", true},
    };
    for (const Case& c : cases) {
        clock += 100.0;  // far beyond the contact window of the previous case
        bj::object s = state(c.query, c.client);
        double ping;
        {
            std::lock_guard lock(app.state_lock);
            ping = app.server_state.last_phone_ping;
        }
        // A phone request stamps last_phone_ping with the current clock, so equality with clock
        // shows whether this request counted as a phone.
        EXPECT_EQ(ping == clock, c.phone) << c.client << " ?" << c.query;
        EXPECT_EQ(s.at("phone_connected").as_bool(), c.phone) << c.client << " ?" << c.query;
    }
}

TEST_F(StatusRoutes, GameConnectionFollowsMediaPollsOnly) {
    get("/api/wake_check");
    clock = 1004.9;
    EXPECT_TRUE(state("", "127.0.0.1").at("connected").as_bool());
    get("/api/cockpit_poll", "speed=1");
    clock = 1005.0;
    bj::object s = state("", "127.0.0.1");
    EXPECT_FALSE(s.at("connected").as_bool()) << "cockpit polls do not refresh the game's contact";
    EXPECT_FALSE(s.at("game_connected").as_bool());
    get("/api/poll", "playing=1");
    clock = 1009.0;
    EXPECT_TRUE(state("", "127.0.0.1").at("game_connected").as_bool());
}

TEST_F(StatusRoutes, PhoneConnectionWindowAndGatewayPhones) {
    state("source=phone", "127.0.0.1");
    clock = 1004.9;
    EXPECT_TRUE(state("", "127.0.0.1").at("phone_connected").as_bool());
    clock = 1005.0;
    EXPECT_FALSE(state("", "127.0.0.1").at("phone_connected").as_bool());

    // Phones reached through the cloud count as phone contact after the local window has passed,
    // and the cloud's url replaces the configured one.
    app.cloud_state.with([](CloudState& c) {
        c.phones_count = 2;
        c.connected = true;
        c.url = "https://cloud.example/assigned";
    });
    bj::object s = state("", "127.0.0.1");
    EXPECT_TRUE(s.at("phone_connected").as_bool());
    EXPECT_EQ(s.at("phones_count"), 2);
    EXPECT_EQ(s.at("cloud_connected"), true);
    EXPECT_EQ(s.at("url"), "https://cloud.example/assigned");
}

// Twenty media polls one second apart fill play_history. The reply lists the newest first and
// stops at fifteen, so it runs from vid19 (played_at 1020) down to vid5.
TEST_F(StatusRoutes, HistoryShowsNewestFifteen) {
    for (int i = 0; i < 20; ++i) {
        clock += 1.0;
        get("/api/poll", "title=Song+" + std::to_string(i) + "&channel=Band&id=vid" + std::to_string(i));
    }
    bj::object s = state();
    const bj::array& h = s.at("history").as_array();
    ASSERT_EQ(h.size(), 15u);
    EXPECT_EQ(json::to_wire(h.front()), R"({"id": "vid19", "title": "Song 19", "channel": "Band", )"
                                        R"("thumbnail": "https://)" +
                                            std::string(build::video_image_host) +
                                            R"(/vi/vid19/hqdefault.jpg", "played_at": 1020.0})");
    EXPECT_EQ(h.back().at("id"), "vid5");
    EXPECT_EQ(s.at("thumbnail").as_string(),
              "https://" + std::string(build::video_image_host) + "/vi/vid19/hqdefault.jpg");
    EXPECT_EQ(app.play_history.size(), 20u) << "the reply copies, it does not trim";
}

// The record stored by a cockpit poll at 1000 is still appended after history an hour later, even
// though the game has stopped polling.
TEST_F(StatusRoutes, TelemetryMergedLastAndKeptAfterGameStops) {
    EXPECT_FALSE(state().contains("speed")) << "no telemetry fields before a poll with speed";
    get("/api/cockpit_poll", "speed=42&gear=3&fog_rear=1");
    clock += 3600.0;
    std::string body = get("/api/state").body;
    EXPECT_NE(body.find(R"("history": [], "speed": 42.0, "rpm": 0.0, "max_rpm": 8000.0, "gear": "3", )"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find(R"("fog_rear": true, "fog_lights": true})"), std::string::npos) << body;
    // These are the twenty state fields of FreshStateForAPhone plus the forty-seven record fields
    // checked in telemetry_test.
    EXPECT_EQ(bj::parse(body).as_object().size(), 20u + 47u);
}

// The probe reports the live session_slug set through app.session_slug, and the current clock as
// time.
TEST_F(StatusRoutes, ProbeAndSessionCodeChanges) {
    EXPECT_EQ(get("/api/probe").body,
              R"({"status": "online", "rig_id": "RIG-7F3A", "session_id": "sess-1", "session_slug": "AC-K7M2Q", )"
              R"("car_name": "Assetto Corsa", "url": "https://cloud.example/?r=RIG-7F3A&s=sess-1&k=key", )"
              R"("time": 1000.0})");
    app.session_slug.set("AC-ZZZZZ");
    clock = 1000.25;
    bj::value probe = bj::parse(get("/api/probe").body);
    EXPECT_EQ(probe.at("session_slug"), "AC-ZZZZZ");
    EXPECT_EQ(probe.at("time"), 1000.25);
    EXPECT_EQ(state().at("session_slug"), "AC-ZZZZZ");
    // state() from the default LAN client has just stamped phone contact; this value is kept to
    // show that the probe leaves it unchanged.
    double ping;
    {
        std::lock_guard lock(app.state_lock);
        ping = app.server_state.last_phone_ping;
    }
    get("/api/probe");
    std::lock_guard lock(app.state_lock);
    EXPECT_EQ(app.server_state.last_phone_ping, ping) << "a probe is no sign of a phone";
}

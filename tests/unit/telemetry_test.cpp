/*
 * Tests for turning a cockpit poll's query into a telemetry record, for reading simulator odometer
 * files, and for the cockpit poll route. build_telemetry takes QueryParams and an OdometerLookup.
 * It returns no record without speed and a full object with defaults otherwise, and it throws
 * std::invalid_argument on malformed values. The odometer helpers list candidate documents
 * folders, match car lines in odometers.ini text and give kilometres. The CockpitPoll cases show
 * the route storing and counting records and handing out queued cockpit commands one per poll.
 */
#include "core/telemetry.hpp"
#include "core/app.hpp"
#include "core/odometer.hpp"
#include "core/routes.hpp"
#include "http/route_table.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace kelvora;

namespace {

// An odometer that knows one car, and counts how often it was asked.
struct FakeOdometer {
    std::string car = "ks_car";
    double km = 0.0;
    int calls = 0;
    // The lambda captures this, so the fake must outlive every call. calls counts every lookup,
    // including misses, and an unknown car gives 0.0.
    OdometerLookup lookup() {
        return [this](std::string_view id) {
            ++calls;
            return id == car ? km : 0.0;
        };
    }
};

// Without a fake, a local one with km 0 serves, so every lookup yields 0.0.
std::optional<bj::object> build(const std::string& query, FakeOdometer* odo = nullptr) {
    FakeOdometer none;
    return build_telemetry(QueryParams(query), (odo ? odo : &none)->lookup());
}

// Turning a missing record or key into a marker string lets FieldTable compare plain wire strings.
std::string field(const std::string& query, const std::string& name) {
    std::optional<bj::object> rec = build(query);
    if (!rec) return "<no record>";
    const bj::value* v = rec->if_contains(name);
    return v ? json::to_wire(*v) : "<absent>";
}

}  // namespace

// Fixes the default of each of the 47 keys and their order. Doubles print with ".0" while counts
// such as fuel_pct and ambient_temp print bare.
TEST(TelemetryRecord, SpeedAloneGivesEveryDefaultInOrder) {
    std::optional<bj::object> rec = build("speed=0");
    ASSERT_TRUE(rec);
    EXPECT_EQ(json::to_wire(*rec),
              R"({"speed": 0.0, "rpm": 0.0, "max_rpm": 8000.0, "gear": "N", "fuel": 0.0, "max_fuel": 50.0, )"
              R"("fuel_pct": 0, "water_temp": 90.0, "oil_temp": 90.0, "turbo": 0.0, "signals": 0, "headlights": 0, )"
              R"("low_beam": 0, "high_beam": 0, "wipers": 0, "engine_running": false, "pit_limiter": false, )"
              R"("drs": false, "abs": 0, "abs_off": false, "tcs": 0, "tc_off": false, "glow_plug": 0, )"
              R"("tc_debug": "", "car_id": "", "camera": 0, "handbrake": false, "ambient_temp": 18, )"
              R"("clock": "12:00", "trip_km": 0.0, "total_odo": 0.0, "seatbelt": 0, "gas": 0, "brake": 0, )"
              R"("battery_volt": 12.4, "oil_pressure": 0.0, "extra_a": false, "extra_b": false, "extra_c": false, )"
              R"("extra_d": false, "extra_e": false, "extra_f": false, "cruise_active": false, )"
              R"("speed_limiter_active": false, "fog_front": false, "fog_rear": false, "fog_lights": false})");
}

// Speed gates the record: without a non-empty speed, no other record value is read.
TEST(TelemetryRecord, NoSpeedNoRecord) {
    EXPECT_FALSE(build(""));
    EXPECT_FALSE(build("rpm=5000&gear=3"));
    EXPECT_FALSE(build("speed=&rpm=1")) << "an empty value counts as absent";
    EXPECT_FALSE(build("rpm=fast")) << "values of the record are only converted when speed is sent";
}

// Engine on sets battery_volt 14.2, oil_pressure 2.0 and engine_running, and any nonzero engine
// value counts. headlights 3 sets both beams and 2 sets only high_beam, while explicit low_beam or
// high_beam wins. abs or tcs of 2 sets the matching _off flag unless it is sent, but that check
// reads the raw text, so +2 leaves abs_off false. Full names beat aliases: water_temp over water,
// camera over cam, clock over time.
TEST(TelemetryRecord, FieldTable) {
    // For fuel_pct, 30 of 60 gives 50, 25 with the default max_fuel of 50 gives 50, and 75 gives
    // 75. 52.5 and 53.5 round half to even to 52 and 54, 150 of 100 is capped at 100, and a
    // non-positive max_fuel falls back to 50.
    struct Case {
        const char* query;
        const char* field;
        const char* wire;
    } cases[] = {
        {"speed=88.5", "speed", "88.5"},
        {"speed=1&rpm=1e3", "rpm", "1000.0"},
        {"speed=1&gear=R", "gear", "\"R\""},
        {"speed=1&engine=1", "battery_volt", "14.2"},
        {"speed=1&engine=1", "oil_pressure", "2.0"},
        {"speed=1&engine=1", "engine_running", "true"},
        {"speed=1&engine=-3", "engine_running", "true"},
        {"speed=1&battery=13.85", "battery_volt", "13.8"},
        {"speed=1&engine=1&oil_press=3.25", "oil_pressure", "3.2"},
        {"speed=1&headlights=3", "low_beam", "1"},
        {"speed=1&headlights=3", "high_beam", "1"},
        {"speed=1&headlights=1", "high_beam", "0"},
        {"speed=1&headlights=2&low_beam=1", "low_beam", "1"},
        {"speed=1&headlights=2&low_beam=1", "high_beam", "1"},
        {"speed=1&headlights=3&high_beam=0", "high_beam", "0"},
        {"speed=1&abs=2", "abs", "2"},
        {"speed=1&abs=2", "abs_off", "true"},
        {"speed=1&abs=2&abs_off=0", "abs_off", "false"},
        {"speed=1&abs=%2B2", "abs_off", "false"},
        {"speed=1&abs=1&abs_off=1", "abs_off", "true"},
        {"speed=1&tcs=2", "tc_off", "true"},
        {"speed=1&tcs=1", "tc_off", "false"},
        {"speed=1&fuel=30&max_fuel=60", "fuel_pct", "50"},
        {"speed=1&fuel=25", "fuel_pct", "50"},
        {"speed=1&fuel=75", "fuel_pct", "75"},
        {"speed=1&fuel=52.5", "fuel_pct", "52"},
        {"speed=1&fuel=53.5", "fuel_pct", "54"},
        {"speed=1&fuel=150&max_fuel=100", "fuel_pct", "100"},
        {"speed=1&max_fuel=0", "max_fuel", "50.0"},
        {"speed=1&max_fuel=-5&fuel=10", "fuel_pct", "20"},
        {"speed=1&water=70", "water_temp", "70.0"},
        {"speed=1&water_temp=80&water=70", "water_temp", "80.0"},
        {"speed=1&oil=101.5", "oil_temp", "101.5"},
        {"speed=1&cam=2", "camera", "2"},
        {"speed=1&camera=1&cam=2", "camera", "1"},
        {"speed=1&time=14:30", "clock", "\"14:30\""},
        {"speed=1&clock=09:00&time=10:00", "clock", "\"09:00\""},
        {"speed=1&ambient=-4", "ambient_temp", "-4"},
        {"speed=1&trip=12.25", "trip_km", "12.2"},
        {"speed=1&trip=0.35", "trip_km", "0.3"},
        {"speed=1&trip=0.45", "trip_km", "0.5"},
        {"speed=1&odo=500", "total_odo", "500.0"},
        {"speed=1&odo=0&session_dist=3.25", "total_odo", "3.2"},
        {"speed=1&odo=-1&session_dist=1", "total_odo", "1.0"},
        {"speed=1&gas=0.99", "gas", "0"},
        {"speed=1&gas=-0.99", "gas", "0"},
        {"speed=1&brake=99.9", "brake", "99"},
        {"speed=1&fog_rear=1", "fog_rear", "true"},
        {"speed=1&fog_rear=1", "fog_lights", "true"},
        {"speed=1&fog_front=1", "fog_lights", "true"},
        {"speed=1&extra_c=1", "extra_c", "true"},
        {"speed=1&extra_c=1", "extra_b", "false"},
        {"speed=1&speed_limiter_active=5", "speed_limiter_active", "true"},
        {"speed=1&tc_debug=a+b%26c", "tc_debug", "\"a b&c\""},
        {"speed=1&car_id=ks_car", "car_id", "\"ks_car\""},
        {"speed=1&signals=-1", "signals", "-1"},
        {"speed=1&max_rpm=7000", "max_rpm", "7000.0"},
        {"speed=1&fuel=10", "fuel", "10.0"},
        {"speed=1&oil_temp=95", "oil_temp", "95.0"},
        {"speed=1&turbo=0.5", "turbo", "0.5"},
        {"speed=1&wipers=2", "wipers", "2"},
        {"speed=1&tcs=1", "tcs", "1"},
        {"speed=1&pit=1", "pit_limiter", "true"},
        {"speed=1&drs=1", "drs", "true"},
        {"speed=1&handbrake=1", "handbrake", "true"},
        {"speed=1&glow_plug=1", "glow_plug", "1"},
        {"speed=1&seatbelt=1", "seatbelt", "1"},
        {"speed=1&extra_f=1", "extra_f", "true"},
        {"speed=1&cruise_active=1", "cruise_active", "true"},
        {"speed=1&speed=2", "speed", "1.0"},
        {"speed=1&headlights=%202%20", "high_beam", "1"},
    };
    // trip_km and total_odo round to one decimal on the binary value, so 0.35 gives 0.3 and 0.45
    // gives 0.5. An odo of zero or below falls back to session_dist. gas and brake drop the
    // fraction (99.9 gives 99, -0.99 gives 0), and the first speed value wins.
    for (const Case& c : cases) EXPECT_EQ(field(c.query, c.field), c.wire) << c.query << " -> " << c.field;
}

// Integer fields reject decimals, exponents, words and overflow. Numbers reject NaN, inf and
// commas, flags reject words, and gas=1e30 is out of integer range.
TEST(TelemetryRecord, MalformedValuesThrow) {
    const char* bad[] = {
        "speed=1&headlights=1.0",
        "speed=1&signals=abc",
        "speed=1&abs=2.0",
        "speed=1&camera=1e2",
        "speed=1&cam=x",
        "speed=1&engine=yes",
        "speed=fast",
        "speed=1&rpm=NaN",
        "speed=1&fuel=inf",
        "speed=1&battery=1,5",
        "speed=1&gas=1e30",
        "speed=1&ambient=99999999999999999999",
        // Read on every poll, so they fail without speed too.
        "trip=x",
        "session_dist=abc",
        "extra_a=1.5",
        "fog_rear=on",
        "cruise_active=true",
        // odo is read whenever the simulator's odometer gives nothing.
        "odo=abc",
        "speed=1&car_id=unknown&odo=abc",
    };
    // std::invalid_argument is the exception type every malformed case must raise.
    for (const char* q : bad) EXPECT_THROW(build(q), std::invalid_argument) << q;
}

// For a known car, total_odo is the looked-up 0.8 plus session_dist 1.5, giving 2.3, and odo is
// never parsed. For an unknown car, odo=500 is used, or session_dist alone when odo is absent.
// Four builds with a car_id give four lookups.
TEST(TelemetryRecord, OdometerLookup) {
    FakeOdometer odo;
    odo.km = 0.8;
    EXPECT_EQ(json::to_wire(build("speed=1&car_id=ks_car&session_dist=1.5", &odo)->at("total_odo")), "2.3");
    EXPECT_EQ(json::to_wire(build("speed=1&car_id=ks_car&odo=abc", &odo)->at("total_odo")), "0.8")
        << "odo is not looked at when the simulator knows the car";
    EXPECT_EQ(json::to_wire(build("speed=1&car_id=other&odo=500", &odo)->at("total_odo")), "500.0");
    EXPECT_EQ(json::to_wire(build("speed=1&car_id=other&session_dist=7.25", &odo)->at("total_odo")), "7.2");
    EXPECT_EQ(odo.calls, 4);
    build("speed=1&odo=5", &odo);
    EXPECT_EQ(odo.calls, 4) << "no car_id, no lookup";
}

// 0.35 is stored slightly below the tie and 1.05 slightly above, so they give 0.3 and 1.1. Exact
// ties go to even: 0.25 to 0.2, 2.5 to 2, 3.5 to 4 and 0.5 to 0. -0.25 keeps its sign, and 1e20
// passes through.
TEST(TelemetryRecord, RoundingIsHalfToEvenOnTheBinaryValue) {
    struct Case {
        double in, one, whole;
    } cases[] = {
        {0.25, 0.2, 0.0},    {0.35, 0.3, 0.0}, {2.5, 2.5, 2.0},    {3.5, 3.5, 4.0},
        {-0.25, -0.2, -0.0}, {1.05, 1.1, 1.0}, {1e20, 1e20, 1e20}, {0.5, 0.5, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(round_one_decimal(c.in), c.one) << c.in;
        EXPECT_EQ(round_whole(c.in), c.whole) << c.in;
    }
}

// Lines split at \n or \r, and indentation and spaces or tabs around '=' are tolerated. Names
// match exactly and case-sensitively, so a.b is literal and KS_CAR misses. Lines whose value does
// not parse are skipped and the first good line wins. An empty car name or a value too large gives
// nothing. The value is read as whole metres, so 800.9 gives 0.8 km.
TEST(OdometerLine, Table) {
    struct Case {
        const char* text;
        const char* car;
        std::optional<double> km;
    } cases[] = {
        {"ks_car=800", "ks_car", 0.8},
        {"  ks_car = 1234567\n", "ks_car", 1234.567},
        {"other=5\nks_car=800", "ks_car", 0.8},
        {"other=5\r\nks_car=12", "ks_car", 0.012},
        {"other=5\r\tks_car\t=\t42", "ks_car", 0.042},
        {"KS_CAR=800", "ks_car", std::nullopt},
        {"ks_car=800.9", "ks_car", 0.8},
        {"xks_car=800", "ks_car", std::nullopt},
        {"[odometers]\nks_car_2=5\nks_car=7", "ks_car", 0.007},
        {"ks_car=\nks_car=abc\nks_car=9", "ks_car", 0.009},
        {"ks_car=1\nks_car=2", "ks_car", 0.001},
        {"axb=5\na.b=6", "a.b", 0.006},
        {" x=3", " x", 0.003},
        {"ks_car=0", "ks_car", 0.0},
        {"", "ks_car", std::nullopt},
        {"ks_car=800", "", std::nullopt},
        {"ks_car=9999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
         "9999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
         "9999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
         "99999999999999999999999999999999999999999999999999999999999999999999999",
         "ks_car", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(match_odometer_line(c.text, c.car), c.km) << c.text;
}

namespace {

// Each test gets its own temporary home named after the test. It is removed before and after the
// test so that leftovers from an earlier run cannot leak in.
class OdometerFiles : public ::testing::Test {
protected:
    OdometerFiles() {
        home = fs::temp_directory_path() /
               ("kelvora_odo_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(home);
        fs::create_directories(home);
    }
    ~OdometerFiles() override { fs::remove_all(home); }

    // This is where find_odometer_km looks inside each documents folder, as FirstMatchingFileWins
    // confirms.
    static fs::path state_file(const fs::path& documents) {
        return documents / "cfg" / "extension" / "state" / "odometers.ini";
    }
    static void write(const fs::path& p, const std::string& data) {
        fs::create_directories(p.parent_path());
        // Binary mode writes the bytes exactly, including the invalid ones used in
        // UndecodableBytesAreDropped.
        std::ofstream(p, std::ios::binary) << data;
    }
    fs::path home;
};

}  // namespace

// The folder from the first argument comes first, then three candidates under home. With
// std::nullopt the list starts at the first home candidate.
TEST_F(OdometerFiles, FolderOrder) {
    auto dirs = simulator_documents_dirs(fs::path("/reg/docs"), home);
    ASSERT_EQ(dirs.size(), 4u);
    EXPECT_EQ(dirs[0], fs::path("/reg/docs/Assetto Corsa"));
    EXPECT_EQ(dirs[1], home / "OneDrive/Belgeler/Assetto Corsa");
    EXPECT_EQ(dirs[2], home / "OneDrive/Documents/Assetto Corsa");
    EXPECT_EQ(dirs[3], home / "Documents/Assetto Corsa");
    EXPECT_EQ(simulator_documents_dirs(std::nullopt, home).front(), dirs[1]);
}

// A directory standing where the file should be is passed over. A file without the car does not
// stop the search, and once dirs[1] gains a ks_car line it wins over dirs[2].
TEST_F(OdometerFiles, FirstMatchingFileWins) {
    auto dirs = simulator_documents_dirs(std::nullopt, home);
    EXPECT_EQ(find_odometer_km(dirs, "ks_car"), 0.0) << "no files at all";

    fs::create_directories(state_file(dirs[0]));  // a folder where the file should be
    write(state_file(dirs[1]), "other=1000\n");
    write(state_file(dirs[2]), "ks_car=2500\n");
    EXPECT_EQ(find_odometer_km(dirs, "ks_car"), 2.5);

    write(state_file(dirs[1]), "other=1000\nks_car=700\n");
    EXPECT_EQ(find_odometer_km(dirs, "ks_car"), 0.7);
    EXPECT_EQ(find_odometer_km(dirs, "missing"), 0.0);
}

// The invalid FF byte is dropped before matching, so the line reads as ks_car, while valid UTF-8
// in a name is kept and matched. The literals are split because a \x escape would otherwise
// swallow the hex-digit letters c and a that follow it.
TEST_F(OdometerFiles, UndecodableBytesAreDropped) {
    auto dirs = simulator_documents_dirs(std::nullopt, home);
    write(state_file(dirs[2]),
          "ks_\xff"
          "car=1500\n\xc3\xa7"
          "ar=2000\n");
    EXPECT_EQ(find_odometer_km(dirs, "ks_car"), 1.5);
    EXPECT_EQ(find_odometer_km(dirs,
                               "\xc3\xa7"
                               "ar"),
              2.0);
}

namespace {

// Only the telemetry routes are registered. poll sends no client address, and speed() reads the
// stored record under app.state_lock.
class CockpitPoll : public ::testing::Test {
protected:
    CockpitPoll() : app(AppConfig{}) {
        app.now = [this] { return clock; };
        register_telemetry_routes(routes, app);
    }
    http::Reply poll(const std::string& query, const std::string& path = "/api/cockpit_poll") {
        http::Request r;
        r.method = "GET";
        r.path = path;
        r.query = query;
        r.params = QueryParams(query);
        const http::Handler* h = routes.find("GET", path);
        EXPECT_NE(h, nullptr) << path;
        return (*h)(r);
    }
    double speed() {
        std::lock_guard lock(app.state_lock);
        return app.server_state.telemetry->at("speed").as_double();
    }
    double clock = 1000.0;
    App app;
    http::RouteTable routes;
};

}  // namespace

TEST_F(CockpitPoll, StoresRecordAndCountsIt) {
    // A poll with no queued cockpit command answers with null command and data.
    EXPECT_EQ(poll("speed=10").body, R"({"command": null, "data": null})");
    EXPECT_EQ(speed(), 10.0);
    clock = 1001.5;
    // The alternate path /api/poll_cockpit updates the same state.
    poll("speed=20", "/api/poll_cockpit");
    EXPECT_EQ(speed(), 20.0);
    // telemetry_sequence counts stored records, and both timestamps take the clock of the latest
    // poll.
    EXPECT_EQ(app.server_state.telemetry_sequence, 2);
    EXPECT_EQ(app.server_state.last_telem_poll, 1001.5);
    EXPECT_EQ(app.server_state.last_telemetry_at, 1001.5);
    EXPECT_TRUE(app.server_state.game_online);

    // to_json places the record under telemetry, right after last_telem_poll.
    std::string whole = json::to_wire(app.server_state.to_json());
    EXPECT_NE(whole.find(R"("connection_mode": "local", "last_telem_poll": 1001.5, "telemetry": {"speed": 20.0, )"),
              std::string::npos)
        << whole;
}

// A failed poll still stamps both times and game_online before it throws. The previous record, its
// count and the queued command stay as they were.
TEST_F(CockpitPoll, MalformedPollMarksGameOnlineButKeepsRecordAndCommand) {
    app.cockpit_command_queue.push_back({{"action", "horn"}});
    poll("speed=10&extra_a=1");
    // The successful poll with speed hands out the queued horn command and empties the queue.
    EXPECT_EQ(app.cockpit_command_queue.size(), 0u);
    app.cockpit_command_queue.push_back({{"action", "lights"}});
    app.server_state.game_online = false;

    clock = 1007.0;
    EXPECT_THROW(poll("speed=20&headlights=1.0"), std::invalid_argument);
    EXPECT_THROW(poll("trip=abc"), std::invalid_argument);
    EXPECT_EQ(speed(), 10.0);
    EXPECT_EQ(app.server_state.telemetry->at("extra_a"), true) << "the record is replaced whole or not at all";
    EXPECT_EQ(app.server_state.telemetry_sequence, 1);
    EXPECT_EQ(app.server_state.last_telem_poll, 1007.0);
    EXPECT_EQ(app.server_state.last_telemetry_at, 1007.0);
    EXPECT_TRUE(app.server_state.game_online);
    EXPECT_EQ(app.cockpit_command_queue.size(), 1u) << "no command is handed out by a failed poll";
}

// The first poll takes horn, and later polls without speed still hand out the next command, one
// per poll and only from the cockpit queue.
TEST_F(CockpitPoll, HandsOutCockpitCommandsOneByOneInOrder) {
    app.cockpit_command_queue.push_back({{"action", "horn"}, {"source", "phone"}});
    app.cockpit_command_queue.push_back({{"action", "hazard"}});
    app.command_queue.push_back({{"action", "pause"}});
    poll("speed=5");

    EXPECT_EQ(poll("").body, R"({"command": "hazard", "data": {"action": "hazard"}})") << "second poll, no speed";
    EXPECT_EQ(poll("").body, R"({"command": null, "data": null})");
    EXPECT_EQ(app.command_queue.size(), 1u) << "the media queue is never touched";
    EXPECT_EQ(app.server_state.telemetry_sequence, 1) << "polls without speed keep the record and the count";
    EXPECT_EQ(speed(), 5.0);
}

// data is the whole queued command object, extra keys included. last_telem_poll is set even though
// no record exists yet.
TEST_F(CockpitPoll, FirstCommandReplyCarriesTheWholeRecord) {
    app.cockpit_command_queue.push_back({{"action", "horn"}, {"source", "phone"}});
    EXPECT_EQ(poll("").body, R"({"command": "horn", "data": {"action": "horn", "source": "phone"}})");
    EXPECT_FALSE(app.server_state.telemetry) << "no record before a poll with speed";
    EXPECT_TRUE(app.server_state.last_telem_poll);
}

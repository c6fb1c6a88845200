/*
 * Exercises the pairing and QR routes of a RouteTable against an App and IdentityServices kept in
 * a temporary folder, plus the unpair key lookup, percent decoding and the QR PNG encoder. The
 * PairingTest fixture builds the services over a base folder and a user folder inside that
 * temporary folder. It fixes the App clock through a lambda that reads `clock`, and it invokes the
 * handlers directly through `call`, with no socket involved. Most tests then check three effects:
 * the reply body, the gateway messages drained by take_messages, and the trusted-device map both
 * in memory and in the two trusted_devices.json files. Members are constructed in declaration
 * order, so the temporary folder exists before the services and the App use its paths.
 */
#include "core/app.hpp"
#include "http/route_table.hpp"
#include "identity/routes.hpp"
#include "identity/services.hpp"
#include "identity_test_support.hpp"
#include "platform/platform.hpp"
#include "util/json.hpp"

#include <thread>

namespace bj = boost::json;
using namespace kelvora;
using namespace kelvora::identity;
using namespace identity_test;

namespace {

// Configuration shared by the fixture. The last identity field is the cloud link, which
// cloud_pairing_link later extends with "&code=" and the current slug; SetModeTable checks this
// with "AC-START".
AppConfig test_config(const fs::path& base) {
    AppConfig c;
    c.base_dir = base;
    c.identity = {"rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr", "ffff", "SID", "KEY", "https://cloud.test/?r=rrrr&s=SID&k=KEY"};
    c.session_slug = "AC-START";
    return c;
}

// Gives every test a fresh temporary tree, in-memory state and route table, so the tests share
// nothing.
class PairingTest : public ::testing::Test {
protected:
    // `base` comes from make_base, which reads `tmp`; this works because `tmp` is declared first
    // and is therefore built before `base`, `ids` and `app`.
    PairingTest() : base(make_base()), ids(base, user()), app(test_config(base)) {
        // The App reads time only through this lambda, so tests set approved_at by assigning
        // `clock`, for example 600.25 in ApprovingAKnownTokenKeepsItsPlace.
        app.now = [this] { return clock; };
        // Both registration calls share one table, so `call` can reach pairing and QR paths alike.
        register_pairing_routes(routes, app, ids);
        register_qr_routes(routes, app, ids);
    }
    fs::path make_base() const {
        fs::create_directories(tmp.path() / "base");
        return tmp.path() / "base";
    }
    fs::path user() const { return tmp.path() / "home" / ".kelvora"; }
    // Slot 0 is the base folder and any other slot is the user folder; each holds its own copy of
    // the trusted device map.
    fs::path trusted_file(int slot) const { return (slot ? user() : base) / "trusted_devices.json"; }

    // For GET the argument becomes both the raw query and the parsed QueryParams, and for other
    // methods it becomes the body. An unknown path throws, so a mistyped route fails the test at
    // once instead of dereferencing null.
    http::Reply call(const std::string& method, const std::string& path, const std::string& arg = "") {
        http::Request r;
        r.method = method;
        r.path = path;
        if (method == "GET") {
            r.query = arg;
            r.params = QueryParams(arg);
        } else {
            r.body = arg;
        }
        const http::Handler* h = routes.find(method, path);
        if (!h) throw std::logic_error("no route " + path);
        return (*h)(r);
    }
    // The status check is non-fatal, so a non-200 reply still returns its body and the caller's
    // comparison also reports.
    std::string get_body(const std::string& path, const std::string& query = "") {
        http::Reply r = call("GET", path, query);
        EXPECT_EQ(r.status, 200u);
        return r.body;
    }
    // The queued gateway messages in wire form, taken out of the queue.
    std::vector<std::string> take_messages() {
        std::vector<std::string> out;
        // Draining and clearing happen inside one `with` call, so each take_messages returns only
        // what was queued since the previous call.
        app.cloud_outgoing_queue.with([&](auto& q) {
            for (const bj::object& m : q) out.push_back(json::to_wire(m));
            q.clear();
        });
        return out;
    }
    // Replaces only the in-memory map and writes no file, which is why the no-match unpair test
    // can expect both files to be absent.
    void set_devices(const char* json_text) { app.trusted_devices.set(bj::parse(json_text).as_object()); }
    std::string devices_wire() { return json::to_wire(app.trusted_devices.copy()); }
    void set_pending(const char* json_text) {
        // Overwrites the pending pairing requests with the given JSON array; the text must parse
        // as an array, or as_array throws.
        app.cloud_state.with([&](CloudState& c) { c.pending_requests = bj::parse(json_text).as_array(); });
    }
    std::string pending_wire() {
        return app.cloud_state.with([](CloudState& c) { return json::to_wire(c.pending_requests); });
    }

    // Declared first, so it is destroyed last, after `app` and `ids` no longer need the folder.
    TempDir tmp;
    fs::path base;
    IdentityServices ids;
    App app;
    http::RouteTable routes;
    // Default time, which the approval table expects to see as approved_at 500.0.
    double clock = 500.0;
};

// Fixed prefix of every unpair reply; tests append the remaining device count and the closing
// brace, for example "2}" when nothing was removed from two devices.
const char* const UNPAIR_REPLY_HEAD =
    R"({"status": "ok", "message": "Cihaz e\u015fle\u015fmesi kald\u0131r\u0131ld\u0131.", "trusted_devices_count": )";

}  // namespace

// The cases show the lookup order. First comes an exact key, then a case-blind match against the
// trimmed key, then the first key in map order that begins with the token, then a key that the
// token itself begins with. Only then is the index used, counted from 1 in map order: "3" gives
// abd-2, the third key. "0", "6" (past five keys), signs, non-digits, trailing letters and an
// overflowing number all find nothing.
TEST(UnpairRungs, Table) {
    const bj::object devices =
        bj::parse(R"({"AbcToken": {}, "AbcTokenTwo": {}, "abd-2": {}, " Spaced ": {}, "zeta": {}})").as_object();
    struct {
        const char* token;
        const char* index;
        const char* key;  // nullptr: nothing found
    } cases[] = {
        {"AbcToken", "", "AbcToken"},        // exact key
        {"abctokentwo", "", "AbcTokenTwo"},  // same text in another case
        {"AbcTok", "", "AbcToken"},          // several keys begin with it: the first in order
        {"AbcToken-extra", "", "AbcToken"},  // the given token begins with a key
        {"ab", "", "abd-2"},                 // beginnings compare with case
        {"spaced", "", " Spaced "},          // the key is trimmed for the case-blind compare
        {"AB", "", nullptr},
        {"zeta", "1", "zeta"},  // an index only counts when the token finds nothing
        {"nomatch", "3", "abd-2"},
        {"", "5", "zeta"},
        {"", "1", "AbcToken"},
        {"", "0", nullptr},
        {"", "6", nullptr},
        {"", "x", nullptr},
        {"", "-1", nullptr},
        {"", "2a", nullptr},
        {"", "+2", nullptr},
        {"", "99999999999999999999999", nullptr},
        {"", "", nullptr},
    };
    // Each case streams its token and index, so a failure names the row.
    for (const auto& c : cases) {
        auto key = find_unpair_key(devices, c.token, c.index);
        EXPECT_EQ(key, c.key ? std::optional<std::string>(c.key) : std::nullopt) << c.token << " / " << c.index;
    }
    // An empty map finds nothing even for index 1.
    EXPECT_EQ(find_unpair_key(bj::object{}, "x", "1"), std::nullopt);
}

// "+" is not turned into a space. Malformed or cut-off escapes stay as literal text. A decoded
// byte sequence that is not valid UTF-8, such as a lone %FF, becomes the replacement character's
// three bytes.
TEST(UnpairRungs, PercentUnquote) {
    EXPECT_EQ(percent_unquote("%41bc"), "Abc");
    EXPECT_EQ(percent_unquote("a+b"), "a+b");
    EXPECT_EQ(percent_unquote("100%"), "100%");
    EXPECT_EQ(percent_unquote("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_unquote("%C3%BC"), "\xc3\xbc");
    EXPECT_EQ(percent_unquote("%FF"), "\xef\xbf\xbd");
}

// Covers the GET path end to end: double decoding, the gateway message, and the write of both
// files.
TEST_F(PairingTest, UnpairByGet) {
    set_devices(R"({"AbcToken": {"device_name": "A"}, "a+b": {}, "zeta": {}})");
    // The query decoding gives "%41bcToken"; the second decoding gives the key.
    EXPECT_EQ(get_body("/api/unpair", "client_token=%2541bcToken"), std::string(UNPAIR_REPLY_HEAD) + "2}");
    // The message carries the matched map key, not the text the client sent.
    EXPECT_EQ(take_messages(), std::vector<std::string>{R"({"type": "unpair_client", "client_token": "AbcToken"})"});
    // Both the base and the user copy receive the reduced map.
    for (int slot : {0, 1}) EXPECT_EQ(read_json(trusted_file(slot)), bj::parse(R"({"a+b": {}, "zeta": {}})"));

    get_body("/api/unpair", "client_token=a%2Bb");  // "+" survives the second decoding
    // The spaces around the token do not prevent the match with "zeta".
    get_body("/api/unpair", "client_token=%20zeta%20");
    EXPECT_EQ(devices_wire(), "{}");
    // One unpair_client message per removal, and none for the earlier drain.
    EXPECT_EQ(take_messages().size(), 2u);
}

// A failed lookup still replies "ok" with the unchanged count, but queues nothing and writes no
// file.
TEST_F(PairingTest, UnpairThatFindsNothingSendsAndWritesNothing) {
    set_devices(R"({"t1": {}, "t2": {}})");
    EXPECT_EQ(get_body("/api/unpair", "client_token=nothing-here&index=7"), std::string(UNPAIR_REPLY_HEAD) + "2}");
    EXPECT_EQ(get_body("/api/unpair"), std::string(UNPAIR_REPLY_HEAD) + "2}");
    EXPECT_TRUE(take_messages().empty());
    EXPECT_FALSE(fs::exists(trusted_file(0)));
    EXPECT_FALSE(fs::exists(trusted_file(1)));

    // The index is trimmed before parsing, so " 2 " selects t2, the second key; this differs from
    // "+2", which is rejected.
    EXPECT_EQ(get_body("/api/unpair", "index=%202%20"), std::string(UNPAIR_REPLY_HEAD) + "1}");
    EXPECT_EQ(devices_wire(), R"({"t1": {}})");
}

// POST skips the case-blind and prefix rungs: "tok" does not reach "Tok" and "To" reaches nothing.
TEST_F(PairingTest, UnpairByPostTakesTheExactTokenOnly) {
    set_devices(R"({"zeta": {}, "Tok": {}})");
    EXPECT_EQ(call("POST", "/api/unpair", R"({"client_token": "tok"})").body, std::string(UNPAIR_REPLY_HEAD) + "2}");
    EXPECT_EQ(call("POST", "/api/unpair", R"({"client_token": "To"})").body, std::string(UNPAIR_REPLY_HEAD) + "2}");
    // Empty, malformed, truncated or token-less bodies are answered normally and change nothing.
    for (const char* body : {"", "not json", "{\"client_token\": \"zeta\"", "{}"})
        EXPECT_EQ(call("POST", "/api/unpair", body).status, 200u) << body;
    EXPECT_TRUE(take_messages().empty());
    // Valid JSON that is not an object makes the handler throw instead of replying.
    for (const char* body : {"[1]", "null", "\"zeta\""}) EXPECT_ANY_THROW(call("POST", "/api/unpair", body)) << body;

    // The body token is trimmed, then matched exactly.
    EXPECT_EQ(call("POST", "/api/unpair", R"({"client_token": " zeta "})").body, std::string(UNPAIR_REPLY_HEAD) + "1}");
    EXPECT_EQ(take_messages(), std::vector<std::string>{R"({"type": "unpair_client", "client_token": "zeta"})"});
    // Only the user copy is checked here; it holds the map without "zeta".
    EXPECT_EQ(read_json(trusted_file(1)), bj::parse(R"({"Tok": {}})"));
}

// One approval scenario. A null pending_after means the pending list must be unchanged; `messages`
// lists the gateway messages expected in wire form.
struct ApproveCase {
    const char* name;
    const char* pending;
    const char* query;
    std::vector<std::string> messages;
    const char* trusted;
    const char* pending_after;
};

// Every approval replies "approved". A pending request with a token adds a device whose name, ip
// and approved_at come from the request and the clock. An empty token sends the decision but adds
// no device. An id that is not pending sends a decision without client_token and leaves the list.
// No id at all sends nothing. An empty id is a real id. All requests with the id are removed, and
// the first one supplies the token.
TEST_F(PairingTest, ApproveTable) {
    const char* one =
        R"([{"request_id": "r1", "device_name": "Pixel", "client_token": "tok1", "ip": "10.0.0.5", "created_at": 1}])";
    const ApproveCase cases[] = {
        {"pending request",
         one,
         "request_id=r1",
         {R"({"type": "pairing_decision", "request_id": "r1", "approved": true, "client_token": "tok1"})"},
         R"({"tok1": {"device_name": "Pixel", "ip": "10.0.0.5", "approved_at": 500.0}})",
         "[]"},
        {"pending request without a token",
         R"([{"request_id": "r1", "client_token": ""}])",
         "request_id=r1",
         {R"({"type": "pairing_decision", "request_id": "r1", "approved": true, "client_token": ""})"},
         "{}",
         "[]"},
        {"id not pending",
         one,
         "request_id=r2",
         {R"({"type": "pairing_decision", "request_id": "r2", "approved": true})"},
         "{}",
         nullptr},
        {"no id at all", one, "", {}, "{}", nullptr},
        {"empty id matches a request with an empty id",
         R"([{"request_id": "", "client_token": "t0"}, {"request_id": "r1"}])",
         "request_id=",
         {R"({"type": "pairing_decision", "request_id": "", "approved": true, "client_token": "t0"})"},
         R"({"t0": {"device_name": "Mobil Cihaz", "ip": "", "approved_at": 500.0}})",
         R"([{"request_id": "r1"}])"},
        {"every request with the id goes, the first decides",
         R"([{"request_id": "r1", "client_token": "A"}, {"request_id": "r2"}, {"request_id": "r1", "client_token": "B"}])",
         "request_id=r1",
         {R"({"type": "pairing_decision", "request_id": "r1", "approved": true, "client_token": "A"})"},
         R"({"A": {"device_name": "Mobil Cihaz", "ip": "", "approved_at": 500.0}})",
         R"([{"request_id": "r2"}])"},
    };
    for (const ApproveCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty device map, because the expected maps assume nothing was
        // left over from the previous row.
        set_devices("{}");
        set_pending(c.pending);
        EXPECT_EQ(get_body("/api/approve_pairing", c.query), R"({"status": "approved"})");
        EXPECT_EQ(take_messages(), c.messages);
        EXPECT_EQ(devices_wire(), json::to_wire(bj::parse(c.trusted)));
        // A null pending_after falls back to the original pending text.
        EXPECT_EQ(pending_wire(), json::to_wire(bj::parse(c.pending_after ? c.pending_after : c.pending)));
    }
    // The base file holds the result of the last row, whose default name and empty ip came from a
    // request that had neither.
    EXPECT_EQ(read_json(trusted_file(0)),
              bj::parse(R"({"A": {"device_name": "Mobil Cihaz", "ip": "", "approved_at": 500.0}})"));
}

// Re-approving a known token replaces its whole entry: the old approved_at 1 and name "Old" are
// gone. The key keeps its position between "x" and "y", both in memory and in the user file.
TEST_F(PairingTest, ApprovingAKnownTokenKeepsItsPlace) {
    set_devices(R"({"x": {}, "tokA": {"device_name": "Old", "approved_at": 1}, "y": {}})");
    set_pending(R"([{"request_id": "r9", "device_name": "New", "client_token": "tokA", "ip": "1.1.1.1"}])");
    clock = 600.25;
    get_body("/api/approve_pairing", "request_id=r9");
    const char* expected =
        R"({"x": {}, "tokA": {"device_name": "New", "ip": "1.1.1.1", "approved_at": 600.25}, "y": {}})";
    EXPECT_EQ(devices_wire(), json::to_wire(bj::parse(expected)));
    EXPECT_EQ(json::to_wire(read_json(trusted_file(1))), json::to_wire(bj::parse(expected))) << "file keeps the order";
}

// Any given id produces a rejection decision, even one that is not pending. A missing id produces
// none. Only matching requests leave the pending list, and devices are never touched.
TEST_F(PairingTest, RejectTable) {
    set_pending(R"([{"request_id": "r1"}, {"request_id": "r2"}])");
    EXPECT_EQ(get_body("/api/reject_pairing", "request_id=r1"), R"({"status": "rejected"})");
    EXPECT_EQ(get_body("/api/reject_pairing", "request_id=gone"), R"({"status": "rejected"})");
    EXPECT_EQ(get_body("/api/reject_pairing"), R"({"status": "rejected"})");
    EXPECT_EQ(take_messages(),
              (std::vector<std::string>{R"({"type": "pairing_decision", "request_id": "r1", "approved": false})",
                                        R"({"type": "pairing_decision", "request_id": "gone", "approved": false})"}));
    EXPECT_EQ(pending_wire(), R"([{"request_id": "r2"}])");
    EXPECT_EQ(devices_wire(), "{}");
}

// Both routes give the same zero-count reply and write "{}" to both files. They queue
// clear_all_clients even on the second call, when the map is already empty.
TEST_F(PairingTest, ClearEmptiesBothFilesAndAlwaysTellsTheGateway) {
    set_devices(R"({"t1": {}, "t2": {}})");
    const std::string reply =
        R"({"status": "ok", "message": "T\u00fcm g\u00fcvenli cihazlar s\u0131f\u0131rland\u0131.", "trusted_devices_count": 0})";
    EXPECT_EQ(get_body("/api/clear_trusted"), reply);
    EXPECT_EQ(get_body("/api/unpair_all"), reply);
    EXPECT_EQ(take_messages(),
              (std::vector<std::string>{R"({"type": "clear_all_clients"})", R"({"type": "clear_all_clients"})"}));
    for (int slot : {0, 1}) EXPECT_EQ(read_text(trusted_file(slot)), "{}");
}

// List entries follow map order. Missing fields default to the name "Mobil Cihaz", an empty ip and
// approved_at 0. A device value that is not an object makes the route throw.
TEST_F(PairingTest, ListShapes) {
    EXPECT_EQ(get_body("/api/trusted_devices"), R"({"trusted_devices": [], "count": 0})");
    set_devices(R"({"t1": {"approved_at": 5.5, "ip": "1.2.3.4", "device_name": "A"}, "t2": {}})");
    EXPECT_EQ(get_body("/api/trusted_devices"),
              R"({"trusted_devices": [{"token": "t1", "name": "A", "ip": "1.2.3.4", "approved_at": 5.5}, )"
              R"({"token": "t2", "name": "Mobil Cihaz", "ip": "", "approved_at": 0}], "count": 2})");
    set_devices(R"({"t1": {}, "bad": 3})");
    EXPECT_ANY_THROW(call("GET", "/api/trusted_devices"));
}

// Only a request is queued; the local lock flag stays false after two toggles.
TEST_F(PairingTest, ToggleLockOnlyAsks) {
    EXPECT_EQ(get_body("/api/toggle_lock"), R"({"status": "toggled"})");
    EXPECT_EQ(get_body("/api/toggle_lock"), R"({"status": "toggled"})");
    EXPECT_EQ(take_messages(), (std::vector<std::string>{R"({"type": "toggle_lock"})", R"({"type": "toggle_lock"})"}));
    EXPECT_EQ(app.cloud_state.copy().is_locked, false);
}

// Loading prefers the base file whenever it parses to an object, even "{}" against a non-empty
// user file. A base file that is an array, truncated, or not UTF-8 is skipped for the user file,
// or for "{}" when there is none. Key order in the loaded file is kept.
TEST_F(PairingTest, TrustedFilesLoadTable) {
    struct {
        std::optional<std::string> base, user;
        const char* loaded;
    } cases[] = {
        {std::nullopt, std::nullopt, "{}"}, {R"([{"t": {}}])", R"({"u": {"ip": "x"}})", R"({"u": {"ip": "x"}})"},
        {"{}", R"({"u": {}})", "{}"},       {"{trunc", R"({"u": {}})", R"({"u": {}})"},
        {"\xff\xfe{}", std::nullopt, "{}"}, {R"({"b": 1, "a": "text"})", std::nullopt, R"({"b": 1, "a": "text"})"},
    };
    for (const auto& c : cases) {
        // Starting each row without either file; fs::remove on an absent file returns false
        // instead of throwing.
        fs::remove(trusted_file(0));
        fs::remove(trusted_file(1));
        if (c.base) write_text(trusted_file(0), *c.base);
        if (c.user) write_text(trusted_file(1), *c.user);
        EXPECT_EQ(json::to_wire(ids.trusted_files.load_trusted_devices()), json::to_wire(bj::parse(c.loaded)))
            << c.base.value_or("-");
    }
}

// Four threads each add 25 distinct keys (t0..t24, t100..t124 and so on), 100 in all, and save
// after every insert. At the end both files must equal the final in-memory map, so no earlier
// snapshot may be the last one written.
TEST_F(PairingTest, ConcurrentSavesEndWithTheNewestMapping) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 25; ++i) {
                app.trusted_devices.with([&](bj::object& d) { d["t" + std::to_string(t * 100 + i)] = bj::object{}; });
                ids.trusted_files.save_trusted_devices(app.trusted_devices);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(app.trusted_devices.copy().size(), 100u);
    for (int slot : {0, 1}) EXPECT_EQ(json::to_wire(read_json(trusted_file(slot))), devices_wire());
}

// Before any image exists, the route answers 404 with an empty body and exactly these two headers.
TEST_F(PairingTest, QrImageRoute) {
    http::Reply missing = call("GET", "/api/qr.png");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.headers, (http::Headers{{"Content-Length", "0"}, {"Connection", "keep-alive"}}));
    EXPECT_TRUE(missing.body.empty());

    // Both paths serve the file bytes, with headers in a fixed order: type, length matching the
    // body, keep-alive, no-cache, then the cross-origin header.
    ASSERT_TRUE(ids.qr.generate_qr_code("http://127.0.0.1:8080/?code=AC-22222"));
    for (const char* path : {"/qr.png", "/api/qr.png"}) {
        http::Reply r = call("GET", path);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, read_text(base / "qr.png"));
        ASSERT_GE(r.headers.size(), 5u);
        EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "image/png"}));
        EXPECT_EQ(r.headers[1].second, std::to_string(r.body.size()));
        EXPECT_EQ(r.headers[2].second, "keep-alive");
        EXPECT_EQ(r.headers[3], (std::pair<std::string, std::string>{"Cache-Control", "no-cache"}));
        EXPECT_EQ(r.headers[4].first, "Access-Control-Allow-Origin");
    }
}

// The new slug is 8 characters and differs from "AC-START". It is written into the base identity
// file, which already exists, but no user identity file is created. It is sent as update_slug, the
// QR image is regenerated, and the cloud link ends with the new code.
TEST_F(PairingTest, RegenerateCode) {
    write_text(base / "sorvik_identity.json",
               R"({"rig_id": "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr", "session_slug": "AC-START"})");
    http::Reply r = call("GET", "/api/regenerate_code");
    const std::string code = app.session_slug.copy();
    EXPECT_NE(code, "AC-START");
    EXPECT_EQ(code.size(), 8u);
    EXPECT_EQ(r.body, R"({"status": "ok", "session_slug": ")" + code + "\"}");
    EXPECT_EQ(read_json(base / "sorvik_identity.json").at("session_slug"), code.c_str());
    EXPECT_FALSE(fs::exists(user() / "sorvik_identity.json")) << "a missing location is not created";
    EXPECT_EQ(take_messages(), std::vector<std::string>{R"({"type": "update_slug", "session_slug": ")" + code + "\"}"});
    EXPECT_TRUE(fs::exists(base / "qr.png"));
    EXPECT_NE(app.cloud_pairing_link().find("&code=" + code), std::string::npos);
}

// Only the exact text "cloud" selects cloud; a different case, a leading space or an absent value
// gives local. For repeated keys, "local&cloud" gives local but "&cloud" gives cloud, so an empty
// first value does not hide a later one. Each switch writes the mode to both identity files and
// queues mode_update with the LAN URL on port 8080.
TEST_F(PairingTest, SetModeTable) {
    const std::string lan = platform::get_local_ip();
    struct {
        const char* query;
        const char* mode;
    } cases[] = {{"mode=cloud", "cloud"},      {"mode=Cloud", "local"},    {"", "local"},
                 {"mode=cloud", "cloud"},      {"mode=%20cloud", "local"}, {"mode=local&mode=cloud", "local"},
                 {"mode=&mode=cloud", "cloud"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const std::string url =
            std::string(c.mode) == "cloud" ? app.cloud_pairing_link() : "http://" + lan + ":8080/?code=AC-START";
        EXPECT_EQ(get_body("/api/set_mode", c.query),
                  R"({"status": "ok", "mode": ")" + std::string(c.mode) + R"(", "url": ")" + url + "\"}");
        EXPECT_EQ(app.connection_mode(), c.mode);
        EXPECT_EQ(take_messages(),
                  std::vector<std::string>{R"({"type": "mode_update", "mode": ")" + std::string(c.mode) +
                                           R"(", "local_url": "http://)" + lan + ":8080\"}"});
        for (const fs::path& p : {base / "sorvik_identity.json", user() / "sorvik_identity.json"})
            EXPECT_EQ(read_json(p), bj::parse(R"({"connection_mode": ")" + std::string(c.mode) + "\"}"));
        EXPECT_EQ(ids.identity_files.load_connection_mode(), c.mode);
    }
    // Mode changes leave the cloud link and its code untouched.
    EXPECT_EQ(app.cloud_pairing_link(), "https://cloud.test/?r=rrrr&s=SID&k=KEY&code=AC-START");
}

namespace {

// Width, height and bit depth from a PNG's IHDR chunk.
std::tuple<std::uint32_t, std::uint32_t, int> png_header(const std::string& png) {
    // The 8-byte signature comes first; the IHDR chunk type follows its 4-byte length at offset
    // 12, so width, height and bit depth sit at offsets 16, 20 and 24.
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // PNG stores integers big-endian, so each byte is shifted in from the left.
    auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
        return v;
    };
    return {be32(16), be32(20), static_cast<unsigned char>(png[24])};
}

}  // namespace

// Side lengths follow 17 + 4 × version modules: version 1 is (21 + 4) × 6 = 150 pixels, as a 1-bit
// image. Text past the largest version, here 5000 characters, and empty text both throw.
TEST(QrCode, SizesFollowTheVersion) {
    // Version 1 (21 modules) plus a 2-module border, 6 pixels a module.
    auto [w1, h1, depth] = png_header(encode_qr_png("A"));
    EXPECT_EQ(w1, 150u);
    EXPECT_EQ(h1, 150u);
    EXPECT_EQ(depth, 1);
    // A longer link grows the version: 4 more modules per step.
    auto [w2, h2, d2] =
        png_header(encode_qr_png("https://cloud.test/?r=" + std::string(32, 'a') + "&s=" + std::string(22, 'b') +
                                 "&k=" + std::string(43, 'c') + "&code=AC-22222"));
    EXPECT_EQ(w2 % 6, 0u);
    const std::uint32_t modules = w2 / 6 - 4;
    EXPECT_GT(modules, 21u);
    EXPECT_EQ((modules - 17) % 4, 0u);
    EXPECT_EQ(w2, h2);
    (void)d2;
    EXPECT_ANY_THROW(encode_qr_png(std::string(5000, 'x')));
    EXPECT_ANY_THROW(encode_qr_png(""));
}

// A failed generation leaves the file as it was: absent if it never existed, otherwise byte for
// byte the earlier image. It also leaves no stray files in the folder. The second constructor
// argument replaces the encoder, which lets the test force an encoder failure.
TEST(QrCode, FailuresKeepTheEarlierImage) {
    TempDir tmp;
    const fs::path png = tmp.path() / "qr.png";
    QrCodeWriter real(png);
    EXPECT_FALSE(real.generate_qr_code(""));
    EXPECT_FALSE(fs::exists(png));
    ASSERT_TRUE(real.generate_qr_code("first"));
    const auto before = read_text(png);

    EXPECT_FALSE(real.generate_qr_code(""));
    EXPECT_FALSE(real.generate_qr_code(std::string(5000, 'x')));
    QrCodeWriter broken(png, [](std::string_view) -> std::string { throw std::runtime_error("no encoder"); });
    EXPECT_FALSE(broken.generate_qr_code("second"));
    EXPECT_EQ(read_text(png), before);
    EXPECT_TRUE(other_files(tmp.path(), {"qr.png"}).empty());
}

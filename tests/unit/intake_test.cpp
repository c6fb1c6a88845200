/*
 * Tests queue_incoming_command. It takes a parsed command object, takes the name from "action" or
 * else from "command", updates server_state, and either coalesces the entry into command_queue or
 * routes it to cockpit_command_queue. For play and quality changes it calls the App's
 * PlayPreparer, numbering each play with active_play_seq. The Intake fixture fixes the clock at
 * 1000 and installs a RecordingPreparer, so tests can read both the resulting state and the
 * preparer calls in order.
 */
#include "core/app.hpp"
#include "core/intake.hpp"
#include "core/video.hpp"
#include "util/json.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace bj = boost::json;
using namespace kelvora;

namespace {

struct RecordedPlay {
    std::string kind, id, quality;
    std::vector<std::string> next;
    std::int64_t seq;
};

// Records each preparer call with a kind tag, the id, the quality, the follow-up ids and the
// sequence number.
class RecordingPreparer : public PlayPreparer {
public:
    std::vector<RecordedPlay> calls;
    void prepare_play(const std::string& id, const std::string& q, std::vector<std::string> next, std::int64_t seq) override {
        calls.push_back({"play", id, q, std::move(next), seq});
    }
    void prepare_next(const std::string& id, const std::string& q, std::vector<std::string> next, std::int64_t seq) override {
        calls.push_back({"next", id, q, std::move(next), seq});
    }
};

class Intake : public ::testing::Test {
protected:
    // The default AppConfig is enough, because intake touches only in-memory state.
    Intake() : app(AppConfig{}) {
        app.now = [this] { return clock; };
        // `hd` is declared before `app`, so the preparer already exists when its address is
        // stored.
        app.hd = &hd;
    }
    void send(std::string_view json_text) { queue_incoming_command(app, bj::parse(json_text).as_object()); }
    std::vector<std::string> queued_actions() const {
        std::vector<std::string> out;
        // text_form is applied whether or not the entry has "action", which lets non-text names be
        // listed too.
        for (const auto& c : app.command_queue) out.push_back(json::text_form(c.if_contains("action")));
        return out;
    }
    double clock = 1000.0;
    RecordingPreparer hd;
    App app;
};

}  // namespace

// A name found only under "command" is copied into "action" on the queued entry, and the entry
// updates the phone ping time from the clock.
TEST_F(Intake, NameFromCommandWhenActionNotGiven) {
    send(R"({"command": "pause"})");
    ASSERT_EQ(app.command_queue.size(), 1u);
    EXPECT_EQ(app.command_queue[0].at("action"), "pause");
    EXPECT_FALSE(app.server_state.playing);
    EXPECT_EQ(app.server_state.last_phone_ping, 1000.0);
}

// An empty "action" and a null "command" count as no name, so nothing is queued and the ping time
// stays 0.
TEST_F(Intake, NoNameChangesNothing) {
    send(R"({"id": "x", "action": "", "command": null})");
    EXPECT_TRUE(app.command_queue.empty());
    EXPECT_TRUE(app.cockpit_command_queue.empty());
    EXPECT_EQ(app.server_state.last_phone_ping, 0.0);
}

// Values up to 1 are fractions, larger ones are percents: 50 gives 0.5, 2 gives 0.02, and 150
// clamps to 1.0. Negatives clamp to 0. Empty, non-numeric or absent values give 1.0. A null
// "value" falls through to "volume", and set_volume also reads the string "30" from "level" as
// 0.3. The result is written to both "value" and "volume".
TEST_F(Intake, VolumeLevels) {
    struct Case { const char* body; double level; };
    const Case cases[] = {
        {R"({"action": "volume", "value": 0.5})", 0.5}, {R"({"action": "volume", "value": 1})", 1.0},
        {R"({"action": "volume", "value": 50})", 0.5},  {R"({"action": "volume", "value": 2})", 0.02},
        {R"({"action": "volume", "value": 150})", 1.0}, {R"({"action": "volume", "value": -3})", 0.0},
        {R"({"action": "volume", "value": ""})", 1.0},  {R"({"action": "volume", "value": "abc"})", 1.0},
        {R"({"action": "set_volume", "level": "30"})", 0.3}, {R"({"action": "volume"})", 1.0},
        {R"({"action": "volume", "value": null, "volume": 0})", 0.0},
        {R"({"action": "volume", "value": 0})", 0.0},
    };
    for (const auto& c : cases) {
        send(c.body);
        EXPECT_DOUBLE_EQ(app.server_state.volume, c.level) << c.body;
        const auto& queued = app.command_queue.back();
        EXPECT_DOUBLE_EQ(queued.at("value").as_double(), c.level);
        EXPECT_DOUBLE_EQ(queued.at("volume").as_double(), c.level);
    }
    // Every volume entry replaces the previous one, so only one remains after all twelve.
    EXPECT_EQ(app.command_queue.size(), 1u) << "volume commands coalesce";
}

// A new volume or set_volume entry removes the earlier volume entry and is appended at the end;
// seek works the same way, and "next" is left in place. The final queue is next, volume 0.3, seek
// 7.5. The string "7.5" under "seconds" counts as a target and also sets server_state.time.
TEST_F(Intake, CoalescingKeepsTheNewestAtTheEnd) {
    send(R"({"action": "volume", "value": 10})");
    send(R"({"action": "next"})");
    send(R"({"action": "set_volume", "value": 20})");
    send(R"({"action": "seek", "time": 5})");
    send(R"({"action": "volume", "value": 30})");
    send(R"({"action": "seek", "seconds": "7.5"})");
    EXPECT_EQ(queued_actions(), (std::vector<std::string>{"next", "volume", "seek"}));
    EXPECT_DOUBLE_EQ(app.command_queue[1].at("value").as_double(), 0.3);
    EXPECT_DOUBLE_EQ(app.command_queue[2].at("time").as_double(), 7.5);
    EXPECT_DOUBLE_EQ(app.server_state.time, 7.5);
}

// Seeks without a numeric target are still queued and coalesce into one entry, but they leave the
// current time at 3.0.
TEST_F(Intake, SeekWithoutUsableTargetIsStillQueued) {
    app.server_state.time = 3.0;
    send(R"({"action": "seek", "time": "soon"})");
    send(R"({"action": "seek"})");
    EXPECT_EQ(queued_actions(), (std::vector<std::string>{"seek"}));
    EXPECT_EQ(app.server_state.time, 3.0);
}

// A play with an id, and play_url, are both queued as play_id. Traced: toggle; play_id(abc) drops
// the toggle; the next toggle is queued; play_url becomes play_id(bcd), which drops both; then the
// two bare plays are appended.
TEST_F(Intake, PlayRenamingAndToggles) {
    send(R"({"action": "toggle"})");
    send(R"({"action": "play", "id": "abcdefghijk"})");
    send(R"({"action": "toggle"})");
    send(R"({"action": "play_url", "id": "bcdefghijkl"})");
    send(R"({"action": "play"})");
    send(R"({"action": "play"})");
    EXPECT_EQ(queued_actions(), (std::vector<std::string>{"play_id", "play", "play"}))
        << "play_id drops waiting toggles and play_ids; a toggle keeps a waiting play; bare plays never coalesce";
    EXPECT_EQ(app.command_queue[0].at("id"), "bcdefghijkl");
}

// Artist fills channel, "3:25" becomes 205 seconds, the time resets to 0, and the numeric quality
// 1080 becomes "1080". Only the first two prefetch entries are considered, and the current id
// among them is skipped, leaving one follow-up. This first play gets sequence number 1.
TEST_F(Intake, PlayStepsSetStateAndPrepare) {
    app.server_state.time = 50.0;
    send(R"({"action": "play", "id": "abcdefghijk", "title": "Başlık", "artist": "Sanatçı", "duration": "3:25",
             "quality": 1080, "prefetch_ids": ["abcdefghijk", "zzzzzzzzzzz", "yyyyyyyyyyy"]})");
    const ServerState& s = app.server_state;
    EXPECT_EQ(s.id, "abcdefghijk");
    EXPECT_EQ(s.title, "Başlık");
    EXPECT_EQ(s.channel, "Sanatçı");
    EXPECT_EQ(s.duration, 205.0);
    EXPECT_TRUE(s.playing);
    EXPECT_EQ(s.time, 0.0);
    EXPECT_EQ(s.video_quality, "1080");
    ASSERT_EQ(hd.calls.size(), 1u);
    EXPECT_EQ(hd.calls[0].kind, "play");
    EXPECT_EQ(hd.calls[0].quality, "1080");
    EXPECT_EQ(hd.calls[0].next, (std::vector<std::string>{"zzzzzzzzzzz"})) << "only the first two entries count";
    EXPECT_EQ(hd.calls[0].seq, 1);
    EXPECT_EQ(app.active_play_seq.load(), 1);
}

// An absent title and duration keep the earlier values. An empty channel falls back to the artist.
// Each play still advances the sequence, here to 2.
TEST_F(Intake, PlayWithoutDetailsKeepsPreviousOnes) {
    send(R"({"action": "play_id", "id": "abcdefghijk", "title": "T", "channel": "C", "duration": 215})");
    send(R"({"action": "play_id", "id": "bcdefghijkl", "channel": "", "artist": "A"})");
    EXPECT_EQ(app.server_state.title, "T");
    EXPECT_EQ(app.server_state.channel, "A");
    EXPECT_EQ(app.server_state.duration, 215.0);
    EXPECT_EQ(app.active_play_seq.load(), 2);
}

// The current id is stored as sent. Prefetch entries that fail is_safe_video_id are dropped, and
// the preparer is still called with an empty list.
TEST_F(Intake, UnsafeIdsAreStillPlayedButNotPrefetched) {
    send(R"({"action": "play", "id": "../../etc", "prefetch_ids": ["bad id!", "", "abcdefghijk"]})");
    EXPECT_EQ(app.server_state.id, "../../etc");
    ASSERT_EQ(hd.calls.size(), 1u);
    EXPECT_TRUE(hd.calls[0].next.empty()) << "the third entry is never looked at";
}

// A duration is accepted as m:s or h:m:s with surrounding spaces and fractional seconds, or as a
// plain number in a number or a string. Four parts, non-numeric parts or a lone ":" give no value.
// "0:01:05" is 65.
TEST_F(Intake, Durations) {
    struct Case { const char* value; std::optional<double> seconds; };
    const Case cases[] = {
        {R"("3:25")", 205.0}, {R"("0:01:05")", 65.0}, {R"(" 1:30.5 ")", 90.5}, {R"("1:2:3:4")", std::nullopt},
        {R"("abc")", std::nullopt}, {R"(215)", 215.0}, {R"("215")", 215.0}, {R"("3:xx")", std::nullopt},
        {R"(12.25)", 12.25}, {R"(":")", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_duration(bj::parse(c.value)), c.seconds) << c.value;

    // An unparsable duration keeps the earlier 99 seconds instead of resetting it.
    app.server_state.duration = 99.0;
    send(R"({"action": "play", "id": "abcdefghijk", "duration": "1:2:3:4"})");
    EXPECT_EQ(app.server_state.duration, 99.0);
}

// Toggle flips the playing flag each time. None of these five entries coalesce, so all are queued.
TEST_F(Intake, PauseResumeToggle) {
    send(R"({"action": "resume"})");
    EXPECT_TRUE(app.server_state.playing);
    send(R"({"action": "toggle"})");
    EXPECT_FALSE(app.server_state.playing);
    send(R"({"action": "toggle"})");
    EXPECT_TRUE(app.server_state.playing);
    send(R"({"action": "pause"})");
    EXPECT_FALSE(app.server_state.playing);
    send(R"({"action": "play"})");
    EXPECT_TRUE(app.server_state.playing);
    EXPECT_EQ(app.command_queue.size(), 5u);
}

// set_quality changes only the state and is never queued. With prefetch ids it asks the preparer
// for follow-ups of the current id at the new quality, reading it here from "value" 720, under the
// current sequence number.
TEST_F(Intake, SetQualityIsNeverQueued) {
    app.server_state.id = "abcdefghijk";
    send(R"({"action": "set_quality", "quality": "1080"})");
    EXPECT_TRUE(app.command_queue.empty());
    EXPECT_EQ(app.server_state.video_quality, "1080");
    EXPECT_TRUE(hd.calls.empty()) << "no prefetch ids, nothing to chain";
    send(R"({"action": "set_quality", "value": 720, "prefetch_ids": ["bcdefghijkl"]})");
    EXPECT_EQ(app.server_state.video_quality, "720");
    ASSERT_EQ(hd.calls.size(), 1u);
    EXPECT_EQ(hd.calls[0].kind, "next");
    EXPECT_EQ(hd.calls[0].id, "abcdefghijk");
    EXPECT_EQ(hd.calls[0].quality, "720");
    EXPECT_EQ(hd.calls[0].seq, 1);
}

// Only exact cockpit names go to the cockpit queue, with the name copied into "action"; a near
// match such as horn_not_really stays in the regular queue. Both kinds update the ping time.
TEST_F(Intake, CockpitActionsGoToTheirOwnQueue) {
    send(R"({"action": "horn"})");
    send(R"({"command": "wipers_cycle", "extra": 1})");
    send(R"({"action": "horn_not_really"})");
    EXPECT_EQ(app.cockpit_command_queue.size(), 2u);
    EXPECT_EQ(app.cockpit_command_queue[1].at("action"), "wipers_cycle");
    EXPECT_EQ(queued_actions(), (std::vector<std::string>{"horn_not_really"}));
    EXPECT_EQ(app.server_state.last_phone_ping, 1000.0);
}

// A name that is not text is queued as it came, without renaming or coalescing.
TEST_F(Intake, NonTextNamesAreQueuedUnchanged) {
    send(R"({"action": 5})");
    send(R"({"action": ["play"]})");
    ASSERT_EQ(app.command_queue.size(), 2u);
    EXPECT_EQ(app.command_queue[0].at("action"), 5);
}

// Only 1080, given as an integer or as a string with surrounding spaces, keeps 1080. The double
// 1080.0, other text, null, booleans and a null pointer all give the default "720".
TEST(VideoQuality, Normalize) {
    struct Case { const char* json; const char* quality; };
    const Case cases[] = {{R"("1080")", "1080"}, {R"(" 1080 ")", "1080"}, {"1080", "1080"}, {"1080.0", "720"},
                          {R"("720")", "720"}, {R"("4k")", "720"}, {"null", "720"}, {"true", "720"}};
    for (const auto& c : cases) {
        bj::value v = bj::parse(c.json);
        EXPECT_EQ(normalize_video_quality(&v), c.quality) << c.json;
    }
    EXPECT_EQ(normalize_video_quality(static_cast<const bj::value*>(nullptr)), "720");
}

// Accepted ids run from 6 to 20 characters of ASCII letters, digits, '-' and '_'. Five or 21
// characters, spaces, slashes, dots, a newline, non-ASCII letters and the empty string are
// rejected.
TEST(VideoId, SafePattern) {
    for (const char* ok : {"abcdef", "dQw4w9WgXcQ", "a-b_c-d_e-f", "12345678901234567890"}) EXPECT_TRUE(is_safe_video_id(ok)) << ok;
    for (const char* bad : {"abcde", "123456789012345678901", "abc def", "../abc", "abcdef\n", "ğğğğğğ", ""})
        EXPECT_FALSE(is_safe_video_id(bad)) << bad;
}

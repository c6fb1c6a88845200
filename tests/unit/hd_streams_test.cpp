// Stream choice, the ffmpeg command line and the worker's small rules.
#include "hd/extractor.hpp"
#include "hd/streams.hpp"
#include "hd/worker.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace bj = boost::json;
using namespace kelvora::hd;

namespace {

// Formats are written compactly: "id:vcodec:acodec:height[:fps[:tbr[:abr[:protocol]]]]"
// with "-" for a missing field.
bj::object fmt(const std::string& fields) {
    // Splitting keeps empty fields, so "v:avc1.4d::720" sets acodec to the empty string instead of
    // leaving it out. Only "-" marks a field as absent.
    std::vector<std::string> p;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = fields.find(':', start);
        // When no colon is left, npos as the length takes the rest of the string.
        p.push_back(fields.substr(start, colon == std::string::npos ? colon : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    // Missing trailing fields become "-". A protocol of "-" then defaults to "https", and every
    // format gets a url built from its id. For example "a:none:mp4a.40.2:-:-:-:128" gives vcodec
    // "none", acodec "mp4a.40.2" and abr 128.
    p.resize(8, "-");
    bj::object f{{"format_id", p[0]}, {"protocol", p[7] == "-" ? "https" : p[7]}, {"url", "https://media/" + p[0]}};
    if (p[1] != "-") f["vcodec"] = p[1];
    if (p[2] != "-") f["acodec"] = p[2];
    const char* numbers[] = {"height", "fps", "tbr", "abr"};
    for (int i = 0; i < 4; ++i)
        if (p[3 + i] != "-") f[numbers[i]] = std::stod(p[3 + i]);
    return f;
}

bj::array formats(std::initializer_list<std::string> specs) {
    bj::array a;
    for (const auto& s : specs) a.push_back(fmt(s));
    return a;
}

// A null choice prints as "none", matching the "none" rows in the tables.
std::string id_of(const bj::object* f) { return f ? std::string(f->at("format_id").as_string()) : "none"; }

struct LadderCase {
    const char* name;
    const char* quality;
    std::initializer_list<std::string> formats;
    const char* video;  // expected format id, "none" for no choice
    bool transcode;
};

}  // namespace

// Together the rows show several rules. Only formats with a video codec and no audio are
// candidates. Heights outside 360..1080 are never picked. AVC is copied while VP9 (either
// spelling) and AV1 are transcoded. An AVC stream from 480 to 720 beats another codec, and a 720
// wish never takes a 1080 stream. Row names state each rule.
TEST(HdPickStreams, VideoLadder) {
    // An audio-only AAC format sits in most rows, so the video choice is checked beside an
    // ordinary audio pick.
    const std::string aac = "a:none:mp4a.40.2:-:-:-:128";
    const LadderCase cases[] = {
        {"1080 wish, AVC 1080 and 720: the 1080 is copied", "1080", {"v720:avc1.4d:none:720", "v1080:avc1.64:none:1080", aac}, "v1080", false},
        {"720 wish never takes the 1080 row", "720", {"v1080:avc1.64:none:1080", "v720:avc1.4d:none:720", aac}, "v720", false},
        {"1080 wish, AVC only at 720 beside VP9 1080", "1080", {"vp1080:vp9:none:1080", "v720:avc1.4d:none:720", aac}, "v720", false},
        {"only VP9 720 and 480: VP9 720 transcoded", "720", {"vp480:vp9:none:480", "vp720:vp9:none:720", aac}, "vp720", true},
        {"vp09 spelling counts as VP9", "720", {"vp720:vp09.00.31.08:none:720", aac}, "vp720", true},
        {"AVC 480 beats VP9 1080", "1080", {"vp1080:vp9:none:1080", "v480:avc1.4d:none:480", aac}, "v480", false},
        {"AVC 480 to 720 beats other codecs up to 720", "720", {"av1:av01.0:none:720", "v576:avc1.4d:none:576", aac}, "v576", false},
        {"only VP9 480: last row, transcoded", "720", {"vp480:vp9:none:480", aac}, "vp480", true},
        {"only AVC 360: last row, copied", "720", {"v360:avc1.42:none:360", aac}, "v360", false},
        {"AV1 720 in the last row is transcoded", "720", {"av720:av01.0.05M.08:none:720", aac}, "av720", true},
        {"only above 1080 or below 360", "1080", {"v1440:avc1.64:none:1440", "v240:avc1.42:none:240", aac}, "none", false},
        {"VP9 1080 alone is taller than 720: nothing", "1080", {"vp1080:vp9:none:1080", aac}, "none", false},
        {"formats with audio are not video candidates", "720", {"muxed:avc1.4d:mp4a.40.2:720", aac}, "none", false},
        {"missing vcodec means no video", "720", {"x:-:none:720", aac}, "none", false},
        {"empty acodec counts as none", "720", {"v:avc1.4d::720", aac}, "v", false},
        {"height edges 360 and 1080 are candidates", "1080", {"v1080:avc1.64:none:1080", aac}, "v1080", false},
    };
    for (const auto& c : cases) {
        bj::array list = formats(c.formats);
        StreamChoice choice = pick_streams(list, c.quality);
        EXPECT_EQ(id_of(choice.video), c.video) << c.name;
        EXPECT_EQ(choice.transcode, c.transcode) << c.name;
    }
}

// Ties are broken by fps, then tbr, then list order; a missing fps counts as 0. In the sort_best
// run below, height comes before fps. That gives c (720/30), b (720/24), then a before d (both
// 480/30) by list order.
TEST(HdPickStreams, SortBestTies) {
    struct Case {
        const char* name;
        std::initializer_list<std::string> formats;
        const char* best;
    };
    const Case cases[] = {
        {"60 fps beats 30 fps", {"v30:avc1:none:720:30:900", "v60:avc1:none:720:60:500"}, "v60"},
        {"equal fps: higher tbr", {"low:avc1:none:720:30:500", "high:avc1:none:720:30:900"}, "high"},
        {"all equal: first in the list", {"first:avc1:none:720:30:500", "second:avc1:none:720:30:500"}, "first"},
        {"missing fps counts as 0", {"nofps:avc1:none:720:-:9000", "fps:avc1:none:720:24:100"}, "fps"},
        {"missing everything: first", {"a:avc1:none:720", "b:avc1:none:720"}, "a"},
    };
    for (const auto& c : cases) {
        bj::array list = formats(c.formats);
        EXPECT_EQ(id_of(pick_streams(list, "720").video), c.best) << c.name;
    }
    bj::array list = formats({"a:avc1:none:480:30", "b:avc1:none:720:24", "c:avc1:none:720:30", "d:avc1:none:480:30"});
    std::vector<const bj::object*> all;
    for (const auto& v : list) all.push_back(&v.as_object());
    std::vector<std::string> order;
    for (const bj::object* f : sort_best(all)) order.push_back(id_of(f));
    EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a", "d"}));
}

// The rows show that AAC beats Opus whatever the bit rates, and among AAC the highest rate wins.
// The rate is abr, or tbr when abr is missing or zero, so "zero" at tbr 200 beats abr 150. Equal
// or missing rates keep the first, and formats that carry video never count.
TEST(HdPickStreams, AudioChoice) {
    const std::string video = "v:avc1:none:720";
    struct Case {
        const char* name;
        std::initializer_list<std::string> formats;
        const char* audio;
    };
    const Case cases[] = {
        {"AAC 128 beats Opus 160", {video, "opus:none:opus:-:-:-:160", "aac:none:mp4a.40.2:-:-:-:128"}, "aac"},
        {"only Opus: chosen", {video, "opus:none:opus:-:-:-:160"}, "opus"},
        {"highest AAC bit rate", {video, "a1:none:mp4a:-:-:-:48", "a2:none:mp4a:-:-:-:128", "a3:none:mp4a:-:-:-:96"}, "a2"},
        {"tbr stands in for a missing abr", {video, "abr:none:mp4a:-:-:-:100", "tbr:none:mp4a:-:-:130"}, "tbr"},
        {"zero abr falls back to tbr", {video, "zero:none:mp4a:-:-:200:0", "abr:none:mp4a:-:-:-:150"}, "zero"},
        {"equal rates: first", {video, "x:none:mp4a:-:-:-:128", "y:none:mp4a:-:-:-:128"}, "x"},
        {"no rates at all: first", {video, "x:none:opus", "y:none:opus"}, "x"},
        {"formats with video never count", {video, "muxed:avc1:mp4a:720:-:-:500", "opus:none:opus:-:-:-:50"}, "opus"},
        {"acodec none is no audio", {video, "storyboard:none:none"}, "none"},
        {"missing acodec is no audio", {video, "odd:none:-"}, "none"},
    };
    for (const auto& c : cases) {
        bj::array list = formats(c.formats);
        EXPECT_EQ(id_of(pick_streams(list, "720").audio), c.audio) << c.name;
    }
}

// The third argument limits the pool to protocol "https". Here that pass picks v at 30 fps over
// v-hls at 60 fps, and finds no audio. The unrestricted pass picks both HLS formats.
TEST(HdPickStreams, HttpsOnlyPoolAndSecondPass) {
    // Video over HTTPS, audio only over HLS: the first pass lacks audio; the
    // second pass over every protocol chooses both again.
    bj::array list = formats({"v-hls:avc1:none:720:60:-:-:m3u8_native", "v:avc1:none:720:30",
                              "a:none:mp4a:-:-:-:128:m3u8_native"});
    StreamChoice first = pick_streams(list, "720", true);
    EXPECT_EQ(id_of(first.video), "v");
    EXPECT_EQ(id_of(first.audio), "none");
    StreamChoice second = pick_streams(list, "720", false);
    EXPECT_EQ(id_of(second.video), "v-hls");
    EXPECT_EQ(id_of(second.audio), "a");
    // "https" must match exactly.
    bj::array http = formats({"v:avc1:none:720:-:-:-:http", "a:none:mp4a:-:-:-:-:HTTPS"});
    // Neither "http" nor "HTTPS" passes the https-only filter.
    EXPECT_EQ(pick_streams(http, "720", true).video, nullptr);
    EXPECT_EQ(pick_streams(http, "720", true).audio, nullptr);
}

// A codec that is null, empty or missing reads as "none". A numeric string such as "720" reads as
// its number, while null, non-numeric text and missing keys read as 0.
TEST(HdPickStreams, FieldReadings) {
    bj::object f = bj::parse(R"({"vcodec": null, "acodec": "", "height": "720", "fps": null, "tbr": "x"})").as_object();
    EXPECT_EQ(codec_of(f, "vcodec"), "none");
    EXPECT_EQ(codec_of(f, "acodec"), "none");
    EXPECT_EQ(codec_of(f, "missing"), "none");
    EXPECT_EQ(number_field(f, "height"), 720);
    EXPECT_EQ(number_field(f, "fps"), 0);
    EXPECT_EQ(number_field(f, "tbr"), 0);
    EXPECT_EQ(number_field(f, "abr"), 0);
}

// Durations up to 1800 pass and 1800.5 is refused as too long. A live stream is refused as
// live_stream whatever its duration, ahead of the length check. A missing or null duration and a
// null is_live refuse nothing.
TEST(HdWorker, RefusalsByMetadata) {
    struct Case {
        const char* json;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {R"({"duration": 1800})", std::nullopt},
        {R"({"duration": 1800.5})", "too_long"},
        {R"({"duration": 7200, "is_live": false})", "too_long"},
        {R"({})", std::nullopt},
        {R"({"duration": null})", std::nullopt},
        {R"({"is_live": true, "duration": 10})", "live_stream"},
        {R"({"is_live": true, "duration": 99999})", "live_stream"},
        {R"({"is_live": null, "duration": 60})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(refuse_by_metadata(bj::parse(c.json).as_object()), c.refusal) << c.json;
}

TEST(HdWorker, FfmpegArgumentList) {
    // With both flags true, video is re-encoded with libx264 (ultrafast, crf 21, yuv420p) and
    // audio as AAC at 160k. With both false, each stream is copied. Either way the list starts
    // with the program path, -y and -loglevel error, and ends with +faststart and the output path.
    auto args = ffmpeg_arguments("/t/ffmpeg", "/w/video.webm", "/w/audio.webm", "/w/out.tmp.mp4", true, true);
    EXPECT_EQ(args, (std::vector<std::string>{"/t/ffmpeg", "-y", "-loglevel", "error", "-i", "/w/video.webm", "-i",
                                              "/w/audio.webm", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "21",
                                              "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "160k", "-movflags",
                                              "+faststart", "/w/out.tmp.mp4"}));
    args = ffmpeg_arguments("/t/ffmpeg", "/w/video.mp4", "/w/audio.m4a", "/w/out.tmp.mp4", false, false);
    EXPECT_EQ(args, (std::vector<std::string>{"/t/ffmpeg", "-y", "-loglevel", "error", "-i", "/w/video.mp4", "-i",
                                              "/w/audio.m4a", "-c:v", "copy", "-c:a", "copy", "-movflags",
                                              "+faststart", "/w/out.tmp.mp4"}));
}

// The site's extension is used only when it is plain, like "webm". An empty, path-like or
// template-like extension falls back to the default given.
TEST(HdWorker, StreamFileNames) {
    EXPECT_EQ(stream_file_name("video", "webm", "mp4"), "video.webm");
    EXPECT_EQ(stream_file_name("video", "", "mp4"), "video.mp4");
    EXPECT_EQ(stream_file_name("audio", "", "m4a"), "audio.m4a");
    // An extension from the site never turns into a path or a template.
    EXPECT_EQ(stream_file_name("audio", "../../x", "m4a"), "audio.m4a");
    EXPECT_EQ(stream_file_name("video", "%(title)s", "mp4"), "video.mp4");
}

// The limit is 120 characters, not bytes. "ş" takes two bytes in UTF-8, so 130 of them cut to 120
// characters make 240 bytes.
TEST(HdWorker, FailureTextsAreCut) {
    std::string long_text(300, 'x');
    EXPECT_EQ(cut_failure(long_text).size(), 120u);
    EXPECT_EQ(cut_failure("short"), "short");
    // Cut by characters, never inside one.
    std::string turkish;
    for (int i = 0; i < 130; ++i) turkish += "ş";
    std::string cut = cut_failure(turkish);
    EXPECT_EQ(cut.size(), 240u);
    // The description is the last non-blank line of the tool's output. When the output is blank, a
    // generic "<tool> exited with status N" text is used instead.
    EXPECT_EQ(failure_description("ffmpeg", 1, "noise\nError opening input: x\n\n"), "Error opening input: x");
    EXPECT_EQ(failure_description("yt-dlp", 2, "  \n"), "yt-dlp exited with status 2");
}

// Every command line starts with the four quiet options. "--" comes before the url so the url can
// never be read as an option. The probe adds the extractor-args skip list only when its flag is
// true.
TEST(HdExtractor, CommandLines) {
    const std::string url = "http://127.0.0.1:18480/watch?v=abcdef";
    const std::vector<std::string> quiet = {"--ignore-config", "--quiet", "--no-warnings", "--no-progress"};
    auto with_quiet = [&](std::vector<std::string> rest) {
        std::vector<std::string> all = quiet;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    EXPECT_EQ(Extractor::probe_arguments(url, true),
              with_quiet({"--dump-single-json", "--skip-download", "--no-check-formats", "--extractor-args",
                          "youtube:skip=dash,hls,translated_subs", "--", url}));
    EXPECT_EQ(Extractor::probe_arguments(url, false),
              with_quiet({"--dump-single-json", "--skip-download", "--no-check-formats", "--", url}));
    EXPECT_EQ(Extractor::direct_arguments("direct_video.mp4.json", "137", "video.mp4"),
              with_quiet({"--load-info-json", "direct_video.mp4.json", "--format=137", "--output=video.mp4", "--no-part",
                          "--concurrent-fragments", "4", "--http-chunk-size", "2097152", "--fixup", "never"}));
    EXPECT_EQ(Extractor::by_id_arguments(url, "251", "audio"),
              with_quiet({"--format=251", "--output=audio.%(ext)s", "--force-overwrites", "--concurrent-fragments", "4",
                          "--http-chunk-size", "2097152", "--fixup", "never", "--", url}));
}

// Plain ids made of letters, digits and "-", "=", "." pass. Empty ids, and ids with "+", "/", ",",
// brackets, parentheses, spaces or "*", are rejected.
TEST(HdExtractor, FormatIdsThatReachTheSelector) {
    for (const char* ok : {"137", "251-drc", "hls-1080p", "dash-video=800000", "v720", "a.1"})
        EXPECT_TRUE(safe_format_id(ok)) << ok;
    for (const char* bad : {"", "137+140", "best/worst", "a,b", "v[height<=720]", "(a)", "a b", "all*"})
        EXPECT_FALSE(safe_format_id(bad)) << bad;
}

TEST(HdExtractor, DirectRecordKeepsOneFormat) {
    bj::object info = bj::parse(R"({"id": "abcdef", "title": "T", "extractor": "generic", "duration": 5,
        "requested_formats": [{"format_id": "x"}], "formats": [{"format_id": "a"}, {"format_id": "b"}]})").as_object();
    // The record keeps id, title and extractor in their order. It drops duration and
    // requested_formats, and its formats list holds only the format passed in.
    bj::object record = direct_download_record(info, info.at("formats").as_array()[1].as_object());
    EXPECT_EQ(bj::serialize(record), R"({"id":"abcdef","title":"T","extractor":"generic","formats":[{"format_id":"b"}]})");
}

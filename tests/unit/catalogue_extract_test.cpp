// Page data extraction and the item walk, on small hand-made documents and on
// pages recorded from the video site.
#include "catalogue/extract.hpp"
#include "catalogue/reader.hpp"
#include "core/session_state.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace kelvora::catalogue {
namespace {

namespace bj = boost::json;

// Reads a whole fixture as bytes. A file that cannot be opened gives an empty string, so the
// extraction ASSERT below names it.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// bj::parse throws on malformed JSON, so every inline document here must be well-formed; only the
// item walk is under test.
bj::array items_of(std::string_view json_text) { return parse_items_from_json(bj::parse(json_text)); }

// at() and as_string() throw when the key is missing or not a string, which makes the test fail at
// that item.
std::string member(const bj::value& item, const char* key) { return std::string(item.at(key).as_string()); }

// ---- markers ------------------------------------------------------------------

TEST(PageData, MarkerCases) {
    struct Case {
        const char* name;
        std::string page;
        const char* expect;  // wire form of the result, or nullptr for none
    };
    // The cases show the rules. The marker text must end in " = " exactly, and blanks after it are
    // skipped. Text after the value is ignored. A candidate that is not an object, or that does
    // not parse, gives way to a later one. The var form is taken even when a window form comes
    // earlier in the page.
    const Case cases[] = {
        {"window form after a line feed, trailing text ignored",
         "<script>window[\"ytInitialData\"] = \n{\"a\": 1};var x = 2;</script>", "{\"a\": 1}"},
        {"blanks of all four kinds skipped", "var ytInitialData = \t\r\n {\"b\": [1, 2]}", "{\"b\": [1, 2]}"},
        {"first candidate not an object, later one is",
         "var ytInitialData = [1, 2]; var ytInitialData = {\"ok\": true};", "{\"ok\": true}"},
        {"first candidate broken JSON", "var ytInitialData = {\"a\": ; var ytInitialData = {\"c\": \"d\"};",
         "{\"c\": \"d\"}"},
        {"bare marker form", "ytInitialData = {\"bare\": 1}", "{\"bare\": 1}"},
        {"first marker wins over an earlier window form",
         "window[\"ytInitialData\"] = {\"w\": 1}; var ytInitialData = {\"v\": 1};", "{\"v\": 1}"},
        {"no marker", "<html>nothing here</html>", nullptr},
        {"markers followed only by non-objects", "var ytInitialData = null; window[\"ytInitialData\"] = \"x\";", nullptr},
        {"marker at the very end", "var ytInitialData = ", nullptr},
        {"marker without the space", "var ytInitialData ={\"a\": 1}", nullptr},
        {"text after the marker is a string holding an object", "ytInitialData = '{\"a\": 1}'", nullptr},
    };
    // Each case name is streamed into its assertion so a failure says which case broke.
    for (const Case& c : cases) {
        std::optional<bj::value> v = extract_yt_initial_data(c.page);
        if (c.expect) {
            ASSERT_TRUE(v) << c.name;
            // The wire form writes ", " and ": ", which is why the expected texts are spaced that
            // way.
            EXPECT_EQ(json::to_wire(*v), c.expect) << c.name;
        } else {
            EXPECT_FALSE(v) << c.name;
        }
    }
}

TEST(PageData, TooDeepCandidateIsSkippedForALaterOne) {
    // The first candidate nests ten arrays past PAGE_DATA_MAX_DEPTH, so it is refused and the
    // later bare-marker candidate is used instead.
    std::string deep = "var ytInitialData = {\"d\": " + std::string(PAGE_DATA_MAX_DEPTH + 10, '[') +
                       std::string(PAGE_DATA_MAX_DEPTH + 10, ']') + "}; ytInitialData = {\"shallow\": 1}";
    std::optional<bj::value> v = extract_yt_initial_data(deep);
    ASSERT_TRUE(v);
    EXPECT_EQ(json::to_wire(*v), "{\"shallow\": 1}");
}

TEST(PageData, HugeNestingNeverCrashes) {
    // Two million unclosed braces: the reader's depth bound must end the read with no result
    // rather than recursing until the stack runs out.
    std::string page = "var ytInitialData = " + std::string(2'000'000, '{');
    EXPECT_FALSE(extract_yt_initial_data(page));
    // The same with arrays opened inside an object member.
    page = "var ytInitialData = {\"a\":" + std::string(1'000'000, '[');
    EXPECT_FALSE(extract_yt_initial_data(page));
}

TEST(Items, DeepButAcceptedDocumentIsWalked) {
    // Nesting just inside the reader's limit, with a renderer at the bottom.
    std::size_t depth = PAGE_DATA_MAX_DEPTH - 5;
    std::string page = "var ytInitialData = {\"x\": " + std::string(depth, '[') +
                       "{\"videoRenderer\": {\"videoId\": \"deepdeep123\"}}" + std::string(depth, ']') + "}";
    std::optional<bj::value> v = extract_yt_initial_data(page);
    ASSERT_TRUE(v);
    bj::array items = parse_items_from_json(*v);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(member(items[0], "id"), "deepdeep123");
}

// ---- renderer tables ----------------------------------------------------------------

TEST(Items, VideoRendererTable) {
    // Shows the videoRenderer rules. Runs win over simpleText for the title, an empty ownerText
    // run falls back to shortBylineText, and the last thumbnail entry is taken.
    bj::array items = items_of(R"({"videoRenderer": {
        "videoId": "abcdefghijk",
        "title": {"runs": [{"text": "Başlık"}], "simpleText": "ignored"},
        "ownerText": {"runs": [{"text": ""}]},
        "shortBylineText": {"runs": [{"text": "Kanal"}]},
        "lengthText": {"simpleText": "4:05"},
        "viewCountText": {"simpleText": "1.234 görüntüleme"},
        "thumbnail": {"thumbnails": [{"url": "https://a/1.jpg"}, {"url": "https://a/2.jpg"}]}}})");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(json::to_wire(items[0]),
              R"({"id": "abcdefghijk", "title": "Ba\u015fl\u0131k", "channel": "Kanal", "duration": "4:05", )"
              R"("thumbnail": "https://a/2.jpg", "views": "1.234 g\u00f6r\u00fcnt\u00fcleme"})");
}

TEST(Items, VideoRendererDefaults) {
    // v1 has an empty thumbnail list and v2 an entry without url, so both get the standard
    // picture; v3's empty url is kept. The renderers with an empty or missing videoId give
    // nothing, hence three items.
    bj::array items = items_of(R"([{"videoRenderer": {"videoId": "v1", "title": {"simpleText": "Plain"},
                                      "thumbnail": {"thumbnails": []}}},
                                   {"videoRenderer": {"videoId": "v2", "thumbnail": {"thumbnails": [{"width": 1}]}}},
                                   {"videoRenderer": {"videoId": "v3", "thumbnail": {"thumbnails": [{"url": ""}]}}},
                                   {"videoRenderer": {"videoId": ""}},
                                   {"videoRenderer": {"title": {"simpleText": "no id"}}}])");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(json::to_wire(items[0]), R"({"id": "v1", "title": "Plain", "channel": "", "duration": "", )"
                                       R"("thumbnail": ")" + standard_thumbnail_url("v1") + R"(", "views": ""})");
    EXPECT_EQ(member(items[1], "thumbnail"), standard_thumbnail_url("v2"));
    EXPECT_EQ(member(items[2], "thumbnail"), "");  // present but empty stays empty
}

// For playlistVideoRenderer, an empty shortBylineText falls back to longBylineText. Views stay
// empty even when given, and the thumbnail is the standard one even when the renderer carries its
// own.
TEST(Items, PlaylistVideoRendererTable) {
    bj::array items = items_of(R"({"playlistVideoRenderer": {
        "videoId": "pv1", "title": {"runs": [{"text": "Run title"}], "simpleText": "Plain"},
        "shortBylineText": {"runs": [{"text": ""}]}, "longBylineText": {"runs": [{"text": "Long"}]},
        "lengthText": {"simpleText": "1:02:03"},
        "viewCountText": {"simpleText": "ignored"},
        "thumbnail": {"thumbnails": [{"url": "https://own/picture.jpg"}]}}})");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(json::to_wire(items[0]), R"({"id": "pv1", "title": "Run title", "channel": "Long", "duration": "1:02:03", )"
                                       R"("thumbnail": ")" + standard_thumbnail_url("pv1") + R"(", "views": ""})");
}

// The panel renderer reads simpleText before runs for the title, the reverse of videoRenderer, and
// keeps the last thumbnail; it has no views.
TEST(Items, PlaylistPanelRendererReadsPlainTitleFirst) {
    bj::array items = items_of(R"({"playlistPanelVideoRenderer": {
        "videoId": "pp1", "title": {"runs": [{"text": "Run"}], "simpleText": "Plain"},
        "shortBylineText": {"runs": [{"text": "Short"}]}, "longBylineText": {"runs": [{"text": "Long"}]},
        "lengthText": {"simpleText": "3:00"},
        "thumbnail": {"thumbnails": [{"url": "https://a/s.jpg"}, {"url": "https://a/l.jpg"}]}}})");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(json::to_wire(items[0]), R"({"id": "pp1", "title": "Plain", "channel": "Short", "duration": "3:00", )"
                                       R"("thumbnail": "https://a/l.jpg", "views": ""})");
    // With simpleText absent, the title falls back to the runs.
    bj::array runs_only = items_of(R"({"playlistPanelVideoRenderer": {"videoId": "pp2", "title": {"runs": [{"text": "Run"}]}}})");
    EXPECT_EQ(member(runs_only[0], "title"), "Run");
}

// A video lockup as the site sends it; parts and overlays are spliced in.
std::string lockup(std::string_view id, std::string_view parts, std::string_view overlays) {
    // Two image sources, small then big, and a fixed title; each test supplies the metadata rows
    // and the overlay array.
    return std::string(R"({"lockupViewModel": {"contentId": ")") + std::string(id) +
           R"(", "contentImage": {"thumbnailViewModel": {"image": {"sources": [{"url": "https://i/small"}, {"url": "https://i/big"}]},
              "overlays": )" + std::string(overlays) + R"(}},
           "metadata": {"lockupMetadataViewModel": {"title": {"content": "Lockup title"},
              "metadata": {"contentMetadataViewModel": {"metadataRows": )" + std::string(parts) + "}}}}}}";
}

// The channel comes from the first row and the views from the part naming views in the second. The
// duration comes from the time-status overlay and the thumbnail from the last source; the age part
// is not used.
TEST(Items, LockupTable) {
    bj::array items = items_of(lockup("lockup12345", R"([{"metadataParts": [{"text": {"content": "Sanatçı"}}]},
            {"metadataParts": [{"text": {"content": "2,1 Mn görüntüleme"}}, {"text": {"content": "3 yıl önce"}}]}])",
                                      R"([{"thumbnailOverlayTimeStatusRenderer": {"text": {"simpleText": "3:33"}}}])"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(json::to_wire(items[0]),
              R"({"id": "lockup12345", "title": "Lockup title", "channel": "Sanat\u00e7\u0131", "duration": "3:33", )"
              R"("thumbnail": "https://i/big", "views": "2,1 Mn g\u00f6r\u00fcnt\u00fcleme"})");
}

TEST(Items, LockupMetadataParts) {
    struct Case {
        const char* parts;
        const char* channel;
        const char* views;
    };
    // Read from the cases: a part whose text holds "views" or "görüntüleme" becomes views, even
    // inside a word, as "Tech Reviews" shows, and the last such part wins. The channel is the
    // first other non-empty part, except that "Live from Chicago" is passed over. Rows without
    // parts give empty strings.
    const Case cases[] = {
        {R"([{"metadataParts": [{"text": {"content": "Kanal"}}, {"text": {"content": "5 görüntüleme"}}, {"text": {"content": "1 gün önce"}}]}])",
         "Kanal", "5 görüntüleme"},
        {R"([{"metadataParts": [{"text": {"content": "9 views"}}]}, {"metadataParts": [{"text": {"content": "Kanal"}}]}])",
         "Kanal", "9 views"},
        {R"([{"metadataParts": [{"text": {"content": "Live from Chicago"}}, {"text": {"content": "Second"}}]}])", "Second", ""},
        {R"([{"metadataParts": [{"text": {"content": "Tech Reviews"}}, {"text": {"content": "Real"}}]}])", "Real", "Tech Reviews"},
        {R"([{"metadataParts": [{"text": {"content": "1 views"}}, {"text": {"content": "2 views"}}]}])", "", "2 views"},
        {R"([{"metadataParts": [{"text": {}}, {"text": {"content": "First"}}, {"text": {"content": "Later"}}]}])", "First", ""},
        {R"([{"other": 1}, {"metadataParts": []}])", "", ""},
        {R"([])", "", ""},
    };
    // Only the metadata rows vary; the overlays are empty, so the duration plays no part.
    for (const Case& c : cases) {
        bj::array items = items_of(lockup("lockup12345", c.parts, "[]"));
        ASSERT_EQ(items.size(), 1u) << c.parts;
        EXPECT_EQ(member(items[0], "channel"), c.channel) << c.parts;
        EXPECT_EQ(member(items[0], "views"), c.views) << c.parts;
    }
}

TEST(Items, LockupOverlays) {
    struct Case {
        const char* overlays;
        const char* duration;
    };
    // Runs win over simpleText in the time-status text. An empty or textless time status gives way
    // to the first non-empty badge text, even in a later overlay. A time status found first beats
    // a later badge, and a null one gives an empty duration rather than an error.
    const Case cases[] = {
        {R"([{"thumbnailOverlayTimeStatusRenderer": {"text": {"runs": [{"text": "1:00"}], "simpleText": "2:00"}}}])", "1:00"},
        {R"([{"thumbnailOverlayTimeStatusRenderer": {"text": {"simpleText": ""}},
              "thumbnailBottomOverlayViewModel": {"badges": [{"thumbnailBadgeViewModel": {"text": ""}},
                                                             {"thumbnailBadgeViewModel": {"text": "12:34"}}]}}])",
         "12:34"},
        {R"([{"thumbnailOverlayTimeStatusRenderer": {"text": {"simpleText": "4:44"}}},
             {"thumbnailBottomOverlayViewModel": {"badges": [{"thumbnailBadgeViewModel": {"text": "9:99"}}]}}])",
         "4:44"},
        {R"([{"thumbnailOverlayTimeStatusRenderer": {}}, {"somethingElse": 1},
             {"thumbnailBottomOverlayViewModel": {"badges": [{"thumbnailBadgeViewModel": {"text": "7:07"}}]}}])",
         "7:07"},
        {R"([{"thumbnailOverlayTimeStatusRenderer": null}])", ""},
        {R"([])", ""},
    };
    for (const Case& c : cases) {
        bj::array items = items_of(lockup("lockup12345", "[]", c.overlays));
        ASSERT_EQ(items.size(), 1u) << c.overlays;
        EXPECT_EQ(member(items[0], "duration"), c.duration) << c.overlays;
    }
}

// The 34-character playlist id gives no item, yet the walk goes on into its members. There "short"
// is refused and "exactly11ch" gives the only item; with no image it gets the standard picture.
TEST(Items, LockupIdMustBeElevenCharacters) {
    // A playlist lockup (long id) gives nothing, but the video lockup inside it does.
    bj::array items = items_of(R"({"lockupViewModel": {"contentId": "PLabcdefghijklmnopqrstuvwxyz012345",
        "inner": {"lockupViewModel": {"contentId": "short"}},
        "more": [{"lockupViewModel": {"contentId": "exactly11ch"}}]}})");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(member(items[0], "id"), "exactly11ch");
    EXPECT_EQ(member(items[0], "thumbnail"), standard_thumbnail_url("exactly11ch"));
    // Eleven characters, not eleven bytes.
    bj::array wide = items_of(R"({"lockupViewModel": {"contentId": "ğğğğğğğğğğğ"}})");
    EXPECT_EQ(wide.size(), 1u);
}

// The first object holds two kinds and yields its videoRenderer. An id already given is not
// repeated, so the last lockup adds nothing. A renderer nested in another is found after its
// parent.
TEST(Items, OrderKindsAndDuplicates) {
    bj::array items = items_of(R"({"a": [
        {"lockupViewModel": {"contentId": "aaaaaaaaaaa"}, "videoRenderer": {"videoId": "vvvvvvvvvvv", "title": {"simpleText": "VR"}}},
        {"playlistPanelVideoRenderer": {"videoId": "aaaaaaaaaaa", "title": {"simpleText": "again"}}},
        {"videoRenderer": {"videoId": "outer", "title": {"simpleText": "outer"},
                           "nested": {"playlistVideoRenderer": {"videoId": "inner"}}}},
        {"lockupViewModel": {"contentId": "vvvvvvvvvvv"}}]})");
    // The object with two kinds yields only its videoRenderer; the lockup inside it
    // is walked as a plain object (its id is met later, under another kind).
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(member(items[0], "id"), "vvvvvvvvvvv");
    EXPECT_EQ(member(items[0], "title"), "VR");
    EXPECT_EQ(member(items[1], "id"), "aaaaaaaaaaa");
    EXPECT_EQ(member(items[1], "title"), "again");
    EXPECT_EQ(member(items[2], "id"), "outer");
    EXPECT_EQ(member(items[3], "id"), "inner");
}

// Nested arrays are walked down to the renderer; a scalar, a bare string naming a kind, or an
// empty object gives no items.
TEST(Items, TopLevelArraysAndScalars) {
    EXPECT_EQ(items_of(R"([[{"videoRenderer": {"videoId": "x1"}}]])").size(), 1u);
    EXPECT_TRUE(items_of("42").empty());
    EXPECT_TRUE(items_of("\"videoRenderer\"").empty());
    EXPECT_TRUE(items_of("{}").empty());
}

TEST(Items, WrongKindFailsTheWholeDocument) {
    // Each document has a renderer member of the wrong JSON kind or an empty runs list. The first
    // case shows that a good item before it does not save the document.
    const char* cases[] = {
        R"([{"videoRenderer": {"videoId": "ok1"}}, {"videoRenderer": {"videoId": "bad", "title": {"runs": []}}}])",
        R"({"videoRenderer": "not an object"})",
        R"({"videoRenderer": null})",
        R"({"videoRenderer": {"videoId": 12345}})",
        R"({"videoRenderer": {"videoId": "v", "title": "plain text"}})",
        R"({"videoRenderer": {"videoId": "v", "title": {"runs": {"0": {}}}}})",
        R"({"videoRenderer": {"videoId": "v", "thumbnail": {"thumbnails": {"url": "x"}}}})",
        R"({"videoRenderer": {"videoId": "v", "thumbnail": {"thumbnails": ["x"]}}})",
        R"({"videoRenderer": {"videoId": "v", "lengthText": null}})",
        R"({"videoRenderer": {"videoId": "v", "viewCountText": {"simpleText": 5}}})",
        R"({"lockupViewModel": {"contentId": "lockup12345", "metadata": []}})",
        R"({"lockupViewModel": {"contentId": "lockup12345", "contentImage": {"thumbnailViewModel": {"overlays": {}}}}})",
        R"({"lockupViewModel": {"contentId": "lockup12345", "contentImage": {"thumbnailViewModel": {"overlays": ["x"]}}}})",
        R"({"lockupViewModel": {"contentId": "lockup12345", "contentImage": {"thumbnailViewModel": {"overlays": [{"thumbnailOverlayTimeStatusRenderer": "x"}]}}}})",
        R"({"playlistPanelVideoRenderer": {"videoId": "v", "shortBylineText": {"runs": []}}})",
    };
    for (const char* c : cases) EXPECT_THROW(items_of(c), ShapeError) << c;
}

// The second "same" is a repeat and the long-id lockup gives no item, so neither the bad title nor
// the bad metadata is read and nothing throws.
TEST(Items, MalformedMembersOfSkippedRenderersDoNotMatter) {
    // Only renderers that give an item are read beyond their id.
    bj::array items = items_of(R"([{"videoRenderer": {"videoId": "same", "title": {"simpleText": "first"}}},
                                   {"videoRenderer": {"videoId": "same", "title": {"runs": []}}},
                                   {"lockupViewModel": {"contentId": "toolongforavideo", "metadata": 5}}])");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(member(items[0], "title"), "first");
}

// ---- recorded pages ---------------------------------------------------------------------

TEST(RecordedPages, EveryPageGivesItsCountedItems) {
    // Recorded pages live in a video-site folder under the shared fixture root.
    const std::filesystem::path dir = std::filesystem::path(KELVORA_SHARED_FIXTURES) / "video-site";
    // Distinct ids per renderer kind, as the fixtures' README counts them.
    const std::map<std::string, std::size_t> expected = {
        {"search_videos.html", 1},  {"search_playlists.html", 0},  {"playlist.html", 14},
        {"playlist_header.html", 0}, {"playlist_unavailable.html", 0}, {"mix_watch.html", 42},
        {"channel_playlists.html", 0}, {"channel_podcasts.html", 0},  {"channel_agegated.html", 0},
    };
    // The map visits the files in name order; a missing marker or a ShapeError fails the file
    // named in the message.
    for (const auto& [file, count] : expected) {
        std::optional<bj::value> data = extract_yt_initial_data(slurp(dir / file));
        ASSERT_TRUE(data) << file;
        bj::array items;
        ASSERT_NO_THROW(items = parse_items_from_json(*data)) << file;
        EXPECT_EQ(items.size(), count) << file;
        for (const bj::value& item : items) {
            const bj::object& o = item.as_object();
            // Every item has exactly the six keys, each a string, and a non-empty title.
            ASSERT_EQ(o.size(), 6u) << file;
            for (const char* key : {"id", "title", "channel", "duration", "thumbnail", "views"})
                EXPECT_TRUE(o.contains(key) && o.at(key).is_string()) << file << " " << key;
            EXPECT_FALSE(o.at("title").as_string().empty()) << file << " " << o.at("id").as_string();
        }
    }
}

TEST(RecordedPages, MixWatchPageKinds) {
    const std::filesystem::path page = std::filesystem::path(KELVORA_SHARED_FIXTURES) / "video-site" / "mix_watch.html";
    std::optional<bj::value> data = extract_yt_initial_data(slurp(page));
    ASSERT_TRUE(data);
    bj::array items = parse_items_from_json(*data);
    ASSERT_EQ(items.size(), 42u);
    // Playlist panel entries carry a length but no views. The related-video
    // lockups carry channel names; their lengths sit in badge members that the
    // lockup rules do not read.
    std::size_t panel_entries = 0;
    for (const bj::value& item : items) {
        // No item on this page falls back to the standard picture.
        EXPECT_NE(member(item, "thumbnail"), standard_thumbnail_url(member(item, "id")));
        EXPECT_FALSE(member(item, "channel").empty());
        EXPECT_EQ(member(item, "channel").find("views"), std::string::npos);
        // Only panel entries have a duration here, so counting durations counts them; each must
        // have empty views.
        if (!member(item, "duration").empty()) {
            ++panel_entries;
            EXPECT_EQ(member(item, "views"), "");
        }
    }
    // 25 panel entries among 42 items; the other 17 are related-video lockups.
    EXPECT_EQ(panel_entries, 25u);
}

TEST(RecordedPages, PlaylistPageItemsUseTheStandardPicture) {
    const std::filesystem::path page = std::filesystem::path(KELVORA_SHARED_FIXTURES) / "video-site" / "playlist.html";
    std::optional<bj::value> data = extract_yt_initial_data(slurp(page));
    ASSERT_TRUE(data);
    bj::array items = parse_items_from_json(*data);
    ASSERT_EQ(items.size(), 14u);
    for (const bj::value& item : items) {
        // On this page every entry takes the standard picture, carries no views and has a length.
        EXPECT_EQ(member(item, "thumbnail"), standard_thumbnail_url(member(item, "id")));
        EXPECT_EQ(member(item, "views"), "");
        EXPECT_FALSE(member(item, "duration").empty());
    }
}

}  // namespace
}  // namespace kelvora::catalogue

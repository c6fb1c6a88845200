// Search, playlists, channels and trends against a fake video site: which
// pages are asked for, in which order, and what the replies hold.
#include "catalogue/catalogue.hpp"
#include "catalogue/urls.hpp"
#include "util/https_client.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace kelvora::catalogue {
namespace {

namespace bj = boost::json;

// The file is read as raw bytes from the shared fixtures folder. A missing file fails quietly and
// gives an empty string.
std::string recorded(const char* file) {
    std::ifstream in(std::filesystem::path(KELVORA_SHARED_FIXTURES) / "video-site" / file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The data is wrapped in the script assignment to ytInitialData, which is where the catalogue
// reads page data from.
std::string page(std::string_view data) { return "<html><script>var ytInitialData = " + std::string(data) + ";</script>"; }

// The values are pasted into the JSON unescaped, so callers pass text without quotes or
// backslashes.
std::string video(std::string_view id, std::string_view title = "T", std::string_view channel = "C",
                  std::string_view duration = "3:00") {
    return R"({"videoRenderer": {"videoId": ")" + std::string(id) + R"(", "title": {"simpleText": ")" + std::string(title) +
           R"("}, "ownerText": {"runs": [{"text": ")" + std::string(channel) + R"("}]}, "lengthText": {"simpleText": ")" +
           std::string(duration) + R"("}}})";
}

// Any extra members come first in the data object, followed by a "contents" array that holds the
// renderers in the given order.
std::string videos_page(const std::vector<std::string>& renderers, std::string_view extra = "") {
    std::string list;
    for (const auto& r : renderers) list += (list.empty() ? "" : ", ") + r;
    return page(std::string("{") + std::string(extra) + (extra.empty() ? "" : ", ") + "\"contents\": [" + list + "]}");
}

// For example, numbered_videos(0, 3) gives a page with vid0, vid1 and vid2 in that order.
std::string numbered_videos(int from, int count) {
    std::vector<std::string> r;
    for (int i = from; i < from + count; ++i) r.push_back(video("vid" + std::to_string(i)));
    return videos_page(r);
}

// A fake video site: answers per URL, in turn (the last one repeats); a URL
// without answers fails like a 404.
struct FakeSite {
    // Each URL's answers are served from the front. One is removed only while more than one
    // remain, so the last answer repeats for every later request.
    std::map<std::string, std::deque<std::string>> answers;
    // Every fetched URL is recorded in order, failed ones included, so tests can check both the
    // order and the count of fetches.
    std::vector<std::string> requested;
    // Seconds returned through config.now. Tests move it forward to pass or stay within a cache
    // lifetime.
    double clock = 1'000'000;

    // Answers for one URL are served in the order they were added.
    void on(const std::string& url, std::string body) { answers[url].push_back(std::move(body)); }

    CatalogueConfig config() {
        CatalogueConfig c;
        c.base_dir = std::filesystem::temp_directory_path();
        c.now = [this] { return clock; };
        c.sources.fetch_page = [this](const std::string& url) {
            requested.push_back(url);
            auto it = answers.find(url);
            // An unknown URL throws with status 404, and a "FAIL" body throws a timeout error
            // without status. Both count as a failed fetch.
            if (it == answers.end() || it->second.empty()) throw HttpsError("HTTP Error 404", 404);
            std::string body = it->second.front();
            if (it->second.size() > 1) it->second.pop_front();
            if (body == "FAIL") throw HttpsError("Timeout was reached");
            return body;
        };
        // The Data API always throws here, so every result must come from scraped pages.
        c.sources.fetch_data_api = [](const std::string&, const std::string&) -> std::string {
            throw HttpsError("no Data API here");
        };
        return c;
    }
};

// The query must already be percent-encoded. web_url puts this build's site origin in front of the
// path.
std::string search_url(std::string_view q) { return web_url("/results?search_query=" + std::string(q)); }
std::string playlist_url(std::string_view id) { return web_url("/playlist?list=" + std::string(id)); }

// Throws when an item has no string id, so any shape mismatch shows as a test failure.
std::vector<std::string> ids_of(const bj::array& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.emplace_back(i.at("id").as_string());
    return out;
}

// ---- playlist inputs --------------------------------------------------------------

TEST(PlaylistParams, Table) {
    struct Case {
        const char* input;
        const char* playlist;
        const char* video;
    };
    // After trimming, a list value found in a URL or a bare query is returned percent- and
    // plus-decoded and trimmed, along with v. Text without a usable list stays whole as the id: a
    // path, an empty list value or an unparsable host. Even then, v is read when the query parses.
    // A list made of encoded spaces decodes to empty. The first list wins, and a fragment is
    // ignored.
    const Case cases[] = {
        {"PL123", "PL123", ""},
        {"  PL123 \t", "PL123", ""},
        {"", "", ""},
        {"https://www.youtube.com/watch?v=abc&list=PLx", "PLx", "abc"},
        {"list=PLy&v=vid", "PLy", "vid"},
        {"youtube.com/playlist?list=PLz", "PLz", ""},
        {"//youtube.com/playlist?list=PLz", "PLz", ""},
        {"www.youtube.com/channel/xyz", "www.youtube.com/channel/xyz", ""},
        {"https://youtu.be/abc?list=PL+a%20b", "PL a b", ""},
        {"https://example.org/?list=&v=q", "https://example.org/?list=&v=q", "q"},
        {"https://[::1/?list=PLq&v=zz", "https://[::1/?list=PLq&v=zz", ""},
        {"https://www.youtube.com/watch?v=%20vid%20&list=PLa#list=other", "PLa", "vid"},
        {"https://www.youtube.com/playlist?list=PLa&list=PLb", "PLa", ""},
        {"https://www.youtube.com/playlist?list=%20%20", "", ""},
        {"a/list=PLq", "a/list=PLq", ""},  // a path, not a query
    };
    for (const Case& c : cases) {
        auto [playlist, video] = _extract_playlist_params(c.input);
        EXPECT_EQ(playlist, c.playlist) << c.input;
        EXPECT_EQ(video, c.video) << c.input;
    }
}

// The last URL always repeats the first as a retry. A playlist id and video id become the ordered
// URLs to try. A mix URL with start_radio is tried first for RD ids with a video, or with 11
// characters after RD (seed "abcdefghijk" from "RDabcdefghijkXYZ"), and for RL with a video.
// RDCLAK5uy, RDMM, RDAMVM and short RD ids without a video, UL ids and PL ids use the playlist
// page, and a PL id with a video adds a plain watch URL second. Ids are percent-encoded, with '/'
// and '~' kept.
TEST(PlaylistAttempts, Table) {
    auto mix = [](std::string seed, std::string list) {
        return web_url("/watch?v=" + seed + "&list=" + list + "&start_radio=1");
    };
    struct Case {
        std::string playlist, video;
        std::vector<std::string> urls;
    };
    const Case cases[] = {
        {"RDabcdefghijk", "", {mix("abcdefghijk", "RDabcdefghijk"), playlist_url("RDabcdefghijk"), mix("abcdefghijk", "RDabcdefghijk")}},
        {"RDabcdefghijkXYZ", "", {mix("abcdefghijk", "RDabcdefghijkXYZ"), playlist_url("RDabcdefghijkXYZ"), mix("abcdefghijk", "RDabcdefghijkXYZ")}},
        {"RDCLAK5uy_abcdef", "", {playlist_url("RDCLAK5uy_abcdef"), playlist_url("RDCLAK5uy_abcdef")}},
        {"RDMMabcdefghijk", "", {playlist_url("RDMMabcdefghijk"), playlist_url("RDMMabcdefghijk")}},
        {"RDAMVMabcdefghi", "", {playlist_url("RDAMVMabcdefghi"), playlist_url("RDAMVMabcdefghi")}},
        {"RDMMabcdefghijk", "seed1234567", {mix("seed1234567", "RDMMabcdefghijk"), playlist_url("RDMMabcdefghijk"), mix("seed1234567", "RDMMabcdefghijk")}},
        {"RDshort", "", {playlist_url("RDshort"), playlist_url("RDshort")}},
        {"ULabcdefghijkl", "", {playlist_url("ULabcdefghijkl"), playlist_url("ULabcdefghijkl")}},
        {"RLxyz", "v", {mix("v", "RLxyz"), playlist_url("RLxyz"), mix("v", "RLxyz")}},
        {"PLa", "", {playlist_url("PLa"), playlist_url("PLa")}},
        {"PLa", "v1", {playlist_url("PLa"), web_url("/watch?v=v1&list=PLa"), playlist_url("PLa")}},
        {"PL a/b+ç~", "", {playlist_url("PL%20a/b%2B%C3%A7~"), playlist_url("PL%20a/b%2B%C3%A7~")}},
    };
    for (const Case& c : cases) EXPECT_EQ(playlist_attempts(c.playlist, c.video), c.urls) << c.playlist << " " << c.video;
}

// ---- playlists -------------------------------------------------------------------

TEST(Playlist, EmptyIdAnswersAtOnce) {
    FakeSite site;
    Catalogue c(site.config());
    // A blank input trims to an empty id. It is answered at once with the default title and no
    // items, without any fetch.
    EXPECT_EQ(json::to_wire(c.get_playlist_videos("   ")), R"({"title": "Oynatma Listesi", "id": "", "items": []})");
    EXPECT_TRUE(site.requested.empty());
}

TEST(Playlist, RecordedPageGivesItemsAndMetadataTitle) {
    FakeSite site;
    site.on(playlist_url("PLabc"), recorded("playlist.html"));
    Catalogue c(site.config());
    // The full URL is reduced to the id PLabc. Because the first attempt already gives items, the
    // retry is never fetched and only one request is made.
    bj::object reply = c.get_playlist_videos("https://www.youtube.com/playlist?list=PLabc");
    EXPECT_EQ(reply.at("title").as_string(), "C++ Template Metaprogramming");
    EXPECT_EQ(reply.at("id").as_string(), "PLabc");
    EXPECT_EQ(reply.at("items").as_array().size(), 14u);
    EXPECT_EQ(site.requested.size(), 1u);
}

// The header-only page gives a title but no items, so the watch URL is tried next. Its items are
// used, the earlier title is kept, and the retry is skipped.
TEST(Playlist, HeaderTitleOfAnEmptyAttemptStays) {
    FakeSite site;
    // Plain playlist with a video: page (header only), watch page (items), page.
    site.on(playlist_url("PLabc"), recorded("playlist_header.html"));
    site.on(web_url("/watch?v=v1&list=PLabc"), numbered_videos(0, 3));
    Catalogue c(site.config());
    bj::object reply = c.get_playlist_videos("list=PLabc&v=v1");
    EXPECT_EQ(reply.at("title").as_string(), "C++ Template Metaprogramming");
    EXPECT_EQ(ids_of(reply.at("items").as_array()), (std::vector<std::string>{"vid0", "vid1", "vid2"}));
    EXPECT_EQ(site.requested, (std::vector<std::string>{playlist_url("PLabc"), web_url("/watch?v=v1&list=PLabc")}));
}

// A non-empty pageHeaderRenderer pageTitle beats the metadata title, while an empty one falls back
// to metadata. playlistHeaderRenderer is read only when the header has no pageHeaderRenderer
// member at all. When such a member exists without a title, the default title stays. A mix with no
// title anywhere gets a mix title instead of the default.
TEST(Playlist, TitleRules) {
    struct Case {
        const char* name;
        const char* id;
        std::string data;
        const char* title;
    };
    const std::string meta = R"("metadata": {"playlistMetadataRenderer": {"title": "Meta"}})";
    const Case cases[] = {
        {"page header beats metadata", "PLa",
         R"("header": {"pageHeaderRenderer": {"pageTitle": "Page"}}, )" + meta, "Page"},
        {"mix takes the metadata title", "RDabcdefghijk", meta, "Meta"},
        {"mix without any title", "RDabcdefghijk", R"("x": 1)", "YouTube Mix"},
        {"empty page title falls to metadata", "PLa", R"("header": {"pageHeaderRenderer": {"pageTitle": ""}}, )" + meta, "Meta"},
        {"playlist header ignored when a page header member exists", "PLa",
         R"("header": {"pageHeaderRenderer": {}, "playlistHeaderRenderer": {"title": {"simpleText": "PH"}}})", "Oynatma Listesi"},
        {"playlist header", "PLa", R"("header": {"playlistHeaderRenderer": {"title": {"simpleText": "PH"}}}, )" + meta, "PH"},
    };
    for (const Case& k : cases) {
        FakeSite site;
        std::string body = videos_page({video("only1")}, k.data);
        // The same body is served at every attempt URL, so each row holds whichever attempt its id
        // produces first.
        for (const auto& url : playlist_attempts(k.id, "")) site.on(url, body);
        Catalogue c(site.config());
        EXPECT_EQ(c.get_playlist_videos(k.id).at("title").as_string(), k.title) << k.name;
    }
}

// Three fetches happen. The watch page fails, so its queued "FAIL" is used up. The playlist page's
// item has a broken title, so its items are dropped but its title is kept. The watch retry then
// gets the second answer with two items.
TEST(Playlist, FailedAttemptsAreSkipped) {
    FakeSite site;
    // Mix with a seed: the watch page times out, the playlist page has an item of
    // the wrong shape, the watch page once more gives items.
    std::string watch = web_url("/watch?v=abcdefghijk&list=RDabcdefghijk&start_radio=1");
    site.on(watch, "FAIL");
    site.on(watch, numbered_videos(0, 2));
    site.on(playlist_url("RDabcdefghijk"), page(R"({"header": {"pageHeaderRenderer": {"pageTitle": "Kept"}},
                                                  "videoRenderer": {"videoId": "x", "title": {"runs": []}}})"));
    Catalogue c(site.config());
    bj::object reply = c.get_playlist_videos("RDabcdefghijk");
    EXPECT_EQ(reply.at("title").as_string(), "Kept");
    EXPECT_EQ(reply.at("items").as_array().size(), 2u);
    EXPECT_EQ(site.requested.size(), 3u);
}

// The unavailable page gives nothing on both the first attempt and its retry. The reply still
// carries the id and the default title.
TEST(Playlist, NothingFoundKeepsIdAndDefaultTitle) {
    FakeSite site;
    site.on(playlist_url("PLnone"), recorded("playlist_unavailable.html"));
    Catalogue c(site.config());
    EXPECT_EQ(json::to_wire(c.get_playlist_videos("PLnone")), R"({"title": "Oynatma Listesi", "id": "PLnone", "items": []})");
    EXPECT_EQ(site.requested.size(), 2u);
}

// A page of 130 items is cut to its first 100.
TEST(Playlist, AtMostOneHundredItems) {
    FakeSite site;
    site.on(playlist_url("PLbig"), numbered_videos(0, 130));
    Catalogue c(site.config());
    EXPECT_EQ(c.get_playlist_videos("PLbig").at("items").as_array().size(), 100u);
}

// ---- search ---------------------------------------------------------------------------

TEST(Search, EncodesTheQueryAndKeeps35) {
    FakeSite site;
    // The query is encoded as UTF-8 with spaces as %20, '&' as %26 and '/' kept. Only this exact
    // URL has an answer, and the 40 results are cut to the first 35 in page order.
    site.on(search_url("T%C3%BCrkiye%20Trend%20M%C3%BCzik%20a/b%26c"), numbered_videos(0, 40));
    Catalogue c(site.config());
    bj::array items = c.search_youtube("Türkiye Trend Müzik a/b&c");
    EXPECT_EQ(items.size(), 35u);
    EXPECT_EQ(items[0].at("id").as_string(), "vid0");
}

TEST(Search, FailuresGiveAnEmptyList) {
    FakeSite site;
    // The thumbnails member here is a number instead of a list. Like a page without data and an
    // unknown URL (404), this gives an empty list instead of an error.
    site.on(search_url("bad"), page(R"({"videoRenderer": {"videoId": "x", "thumbnail": {"thumbnails": 5}}})"));
    site.on(search_url("nodata"), "<html></html>");
    Catalogue c(site.config());
    EXPECT_TRUE(c.search_youtube("bad").empty());
    EXPECT_TRUE(c.search_youtube("nodata").empty());
    EXPECT_TRUE(c.search_youtube("unreachable").empty());
}

// Text with list= is read as a playlist first, which allows up to 100 items instead of 35. When
// the playlist gives nothing, a normal search runs on the text itself, with '=' encoded as %3D.
TEST(Search, PlaylistTextGivesThePlaylistUpTo100) {
    FakeSite site;
    site.on(playlist_url("PLbig"), numbered_videos(0, 120));
    site.on(playlist_url("PLempty"), page("{}"));
    site.on(search_url("list%3DPLempty"), numbered_videos(500, 1));
    Catalogue c(site.config());
    EXPECT_EQ(c.search_youtube("list=PLbig").size(), 100u);
    EXPECT_EQ(ids_of(c.search_youtube("list=PLempty")), std::vector<std::string>{"vid500"});
}

// ---- channels ---------------------------------------------------------------------------

TEST(Channel, RecordedPagesByHandle) {
    FakeSite site;
    std::string base = web_url("/@EEVblog");
    site.on(base, recorded("channel_playlists.html"));
    site.on(base + "/playlists", recorded("channel_playlists.html"));
    site.on(base + "/videos", videos_page({video("v1", "a", ""), video("v2", "b", "YouTube"), video("v3", "c", "Guest")}));
    Catalogue c(site.config());
    // A bare target is trimmed and given "@" to form the channel URL. The main page, /playlists
    // and /videos are then fetched in that order.
    bj::object reply = c.get_channel_data(" EEVblog ");
    EXPECT_EQ(site.requested, (std::vector<std::string>{base, base + "/playlists", base + "/videos"}));
    EXPECT_TRUE(reply.at("success").as_bool());
    const bj::object& ch = reply.at("channel").as_object();
    EXPECT_EQ(ch.at("title").as_string(), "EEVblog");
    EXPECT_EQ(ch.at("handle").as_string(), "@EEVblog");
    EXPECT_TRUE(ch.at("avatar").as_string().starts_with("https://yt3.googleusercontent.com/"));
    EXPECT_EQ(ch.at("url").as_string(), base);
    const bj::array& playlists = reply.at("playlists").as_array();
    ASSERT_EQ(playlists.size(), 30u);
    EXPECT_EQ(json::to_wire(playlists[0].at("id")), "\"PLvOlSehNtuHupdUJVYdRnihTTQ_Tw7MHt\"");
    EXPECT_EQ(playlists[0].at("title").as_string(), "Frequency Counters & Rubidium Oscillators & Calibration");
    EXPECT_TRUE(playlists[0].at("thumbnail").as_string().starts_with("https://i.ytimg.com/vi/FyTRrPWWF2s/"));
    const bj::array& videos = reply.at("videos").as_array();
    ASSERT_EQ(videos.size(), 3u);
    // A video whose channel name is empty or "YouTube" takes the channel's title. Any other name,
    // such as "Guest", is kept.
    EXPECT_EQ(videos[0].at("channel").as_string(), "EEVblog");
    EXPECT_EQ(videos[1].at("channel").as_string(), "EEVblog");
    EXPECT_EQ(videos[2].at("channel").as_string(), "Guest");
}

TEST(Channel, UrlTargetDropsQueryAndTrailingSlashes) {
    FakeSite site;
    std::string base = "https://www.youtube.com/@name";
    site.on(base, page(R"({"header": {"c4TabbedHeaderRenderer": {"title": {"simpleText": "Tabbed"},
                              "avatar": {"thumbnails": [{"url": "https://pic/1"}, {"url": "https://pic/2"}]}}}})"));
    Catalogue c(site.config());
    // The query is dropped and trailing slashes are trimmed from a full URL, which then serves as
    // the base. The tabbed header gives the title and the first avatar. There is no handle, and
    // the subpages have no answers, so their lists stay empty.
    bj::object reply = c.get_channel_data("https://www.youtube.com/@name//?app=desktop");
    EXPECT_EQ(site.requested, (std::vector<std::string>{base, base + "/playlists", base + "/videos"}));
    EXPECT_EQ(json::to_wire(reply.at("channel")),
              R"({"title": "Tabbed", "handle": "", "avatar": "https://pic/1", "url": "https://www.youtube.com/@name"})");
    EXPECT_TRUE(reply.at("playlists").as_array().empty());
    EXPECT_TRUE(reply.at("videos").as_array().empty());
}

TEST(Channel, UntitledPageUsesTheTargetAndDefaultAvatar) {
    FakeSite site;
    std::string base = web_url("/@quiet");
    site.on(base, recorded("channel_agegated.html"));
    site.on(base + "/videos", videos_page({video("v1", "a", ""), video("v2", "b", "YouTube")}));
    Catalogue c(site.config());
    // The page has no title, so the title falls back to the target as given and the avatar to the
    // default. Video channel names are replaced from the page title, which is empty here and not
    // the fallback title, so both names become "".
    bj::object reply = c.get_channel_data("@quiet");
    const bj::object& ch = reply.at("channel").as_object();
    EXPECT_EQ(ch.at("title").as_string(), "@quiet");
    EXPECT_EQ(ch.at("avatar").as_string(), default_avatar_url());
    const bj::array& videos = reply.at("videos").as_array();
    EXPECT_EQ(videos[0].at("channel").as_string(), "");
    EXPECT_EQ(videos[1].at("channel").as_string(), "");
}

TEST(Channel, PlaylistFailureKeepsWhatCameBefore) {
    FakeSite site;
    std::string base = web_url("/@p");
    site.on(base, page(R"({"header": {"pageHeaderRenderer": {"pageTitle": "P"}}})"));
    site.on(base + "/playlists", page(R"({"a": [
        {"lockupViewModel": {"contentId": "PL1", "metadata": {"lockupMetadataViewModel": {"title": {"content": "One"}}}}},
        {"lockupViewModel": {"contentId": "PL2"}},
        {"lockupViewModel": {"contentId": "PL3", "metadata": {"lockupMetadataViewModel": {"title": {"content": "Three"}}},
                             "contentImage": {"collectionThumbnailViewModel": {"primaryThumbnail": 7}}}},
        {"lockupViewModel": {"contentId": 4}},
        {"lockupViewModel": {"contentId": "PL5", "metadata": {"lockupMetadataViewModel": {"title": {"content": "Five"}}}}}]})"));
    site.on(base + "/videos", "FAIL");
    Catalogue c(site.config());
    // PL2 has no title and is skipped. PL3's thumbnail has the wrong type and becomes empty. The
    // numeric contentId of the fourth lockup stops the reading, so PL5 is lost while PL1 and PL3
    // stay. The failed /videos page only leaves the videos empty, and success stays true.
    bj::object reply = c.get_channel_data("p");
    EXPECT_TRUE(reply.at("success").as_bool());
    EXPECT_EQ(json::to_wire(reply.at("playlists")),
              R"([{"id": "PL1", "title": "One", "thumbnail": ""}, {"id": "PL3", "title": "Three", "thumbnail": ""}])");
    EXPECT_TRUE(reply.at("videos").as_array().empty());
}

TEST(Channel, FailureReplies) {
    struct Case {
        const char* target;
        const char* main_page;  // nullptr: the fetch fails
        const char* error;
        std::size_t fetches;
    };
    const Case cases[] = {
        {"nodata", "<html></html>", "Kanal bulunamadı veya bağlantı kurulamadı.", 1},
        {"broken", nullptr, "HTTP Error 404", 1},
        {"oddheader", R"(<script>var ytInitialData = {"header": "x"};</script>)", nullptr, 1},
        {"oddtitle", R"(<script>var ytInitialData = {"header": {"pageHeaderRenderer": {"pageTitle": 5}}};</script>)", nullptr, 1},
    };
    // Every failure reply holds exactly success false and an error text, after the main page
    // alone. A page without data gives the fixed not-found message, and a failed fetch gives the
    // HTTP error text. A header or title of the wrong type gives some non-empty message.
    for (const Case& k : cases) {
        FakeSite site;
        if (k.main_page) site.on(web_url(std::string("/@") + k.target), k.main_page);
        Catalogue c(site.config());
        bj::object reply = c.get_channel_data(k.target);
        EXPECT_FALSE(reply.at("success").as_bool()) << k.target;
        ASSERT_TRUE(reply.at("error").is_string()) << k.target;
        if (k.error) {
            EXPECT_EQ(reply.at("error").as_string(), k.error) << k.target;
        } else {
            EXPECT_FALSE(reply.at("error").as_string().empty()) << k.target;
        }
        EXPECT_EQ(reply.size(), 2u);
        EXPECT_EQ(site.requested.size(), k.fetches) << k.target;
    }
}

TEST(Channel, OnlyTheVideoSiteIsFetchedForFullUrls) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://www.youtube.com/@a", true},
        {"https://m.youtube.com/@a", true},
        {"https://youtube.com/@a", true},
        {"https://YOUTU.BE/x", true},
        {"http://127.0.0.1:18480/@a", true},  // the web origin's host in this build
        {"http://evil.example/@a", false},
        {"https://youtube.com.evil.net/@a", false},
        {"https://evilyoutube.com/@a", false},
        {"https://www.youtube.com@evil.net/@a", false},
        {"http://localhost:18480/@a", false},
        {"http://10.0.0.1/", false},
        {"httpfoo", false},
        {"https://www.youtube.com/@a b", false},
        {"ftp://www.youtube.com/x", false},
    };
    // Only http or https URLs whose host exactly matches a known video-site host or the build's
    // web origin host are allowed. Suffix and prefix lookalikes, userinfo before the host, other
    // local addresses, spaces and other schemes are refused.
    for (const Case& k : cases) EXPECT_EQ(channel_url_allowed(k.url), k.allowed) << k.url;

    FakeSite site;
    Catalogue c(site.config());
    bj::object reply = c.get_channel_data("http://evil.example/@a");
    EXPECT_EQ(json::to_wire(reply), R"({"success": false, "error": "Kanal bulunamad\u0131 veya ba\u011flant\u0131 kurulamad\u0131."})");
    EXPECT_TRUE(site.requested.empty());
}

// ---- trending -----------------------------------------------------------------------------

const char* Q1 = "T%C3%BCrkiye%20Trend%20M%C3%BCzik";
// Q1, Q2 and Q3 are the percent-encoded trending searches in the order they are tried.
const char* Q2 = "Trend%20M%C3%BCzik%20T%C3%BCrkiye";
const char* Q3 = "En%20%C3%87ok%20Dinlenen%20T%C3%BCrk%C3%A7e%20%C5%9Eark%C4%B1lar";

TEST(TrendingMusic, CollectsSkipsLongOnesAndCaches) {
    FakeSite site;
    site.on(search_url(Q1), videos_page({video("a", "A", "C", "3:00"), video("long", "L", "C", "1:02:03"), video("b")}));
    site.on(search_url(Q2), videos_page({video("b"), video("c", "C", "C", "12:00")}));
    site.on(search_url(Q3), videos_page({video("d", "D", "C", "")}));
    Catalogue c(site.config());
    // Results are collected in query order, and repeated ids such as b are dropped. The hour-long
    // item is left out, while 12:00 and an empty duration are kept. Q3 still runs because three
    // items are not enough.
    EXPECT_EQ(ids_of(c.get_trending_music()), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(site.requested.size(), 3u);

    // The collection is cached against config.now. 599 seconds later it is served without
    // fetching, and at 601 seconds all three searches run again.
    site.clock += 599;
    EXPECT_EQ(ids_of(c.get_trending_music()).size(), 4u);
    EXPECT_EQ(site.requested.size(), 3u);  // no second request within ten minutes

    site.clock += 2;
    c.get_trending_music();
    EXPECT_EQ(site.requested.size(), 6u);
}

TEST(TrendingMusic, StopsAfterEnoughAndKeeps35) {
    FakeSite site;
    site.on(search_url(Q1), numbered_videos(0, 20));
    site.on(search_url(Q2), numbered_videos(15, 30));
    Catalogue c(site.config());
    bj::array items = c.get_trending_music();
    EXPECT_EQ(items.size(), 35u);
    // Q1 gives vid0 to vid19 and Q2 adds vid20 to vid44, as the overlap 15 to 19 is dropped. These
    // 45 items are enough, so Q3 is never requested, and the list is cut to 35.
    EXPECT_EQ(site.requested.size(), 2u);
}

TEST(TrendingMusic, EmptyCollectionFallsBackUncached) {
    FakeSite site;
    site.on(search_url(Q1), "<html></html>");
    site.on(search_url(Q1), videos_page({video("late")}));
    Catalogue c(site.config());
    // Three empty searches, then the fallback search (whose answer is the item).
    EXPECT_EQ(ids_of(c.get_trending_music()), std::vector<std::string>{"late"});
    // Q1 first gives an empty page, while Q2 and Q3 have no answers. The fallback then asks the Q1
    // URL again and gets its repeating second answer.
    EXPECT_EQ(site.requested.size(), 4u);
    // The fallback was not cached, so this request collects again (and caches).
    EXPECT_EQ(ids_of(c.get_trending_music()), std::vector<std::string>{"late"});
    // Now Q1 itself yields "late", so the collection is not empty. It is cached after three
    // requests, and the next call fetches nothing.
    EXPECT_EQ(site.requested.size(), 7u);
    c.get_trending_music();
    EXPECT_EQ(site.requested.size(), 7u);
}

TEST(TrendingVideos, PageOrFallbackSearch) {
    const std::string trending = web_url("/feed/trending");
    const std::string fallback = search_url("T%C3%BCrkiye%20Trend");
    struct Case {
        const char* name;
        std::string page;  // "FAIL" for a failing fetch
        std::size_t items;
        bool searched;
    };
    // A trending page with items gives its first 25 without a search. A page without data, without
    // items or with a broken item, or a failed fetch, leads to one fallback search whose single
    // item is returned.
    const Case cases[] = {
        {"page with items", numbered_videos(0, 30), 25, false},
        {"page without page data", "<html></html>", 1, true},
        {"page without items", page("{}"), 1, true},
        {"page with a broken item", page(R"({"videoRenderer": {"videoId": "x", "title": {"runs": []}}})"), 1, true},
        {"page fails", "FAIL", 1, true},
    };
    for (const Case& k : cases) {
        FakeSite site;
        site.on(trending, k.page);
        site.on(fallback, numbered_videos(900, 1));
        Catalogue c(site.config());
        EXPECT_EQ(c.get_trending_videos().size(), k.items) << k.name;
        EXPECT_EQ(site.requested.size(), k.searched ? 2u : 1u) << k.name;
    }
}

}  // namespace
}  // namespace kelvora::catalogue

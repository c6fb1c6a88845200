// The signed-in library: Data API answers turned into replies, durations,
// the shorts test, the token rule and the stored OAuth settings.
#include "catalogue/catalogue.hpp"
#include "catalogue/library.hpp"
#include "catalogue/reader.hpp"
#include "core/session_state.hpp"
#include "util/https_client.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace kelvora::catalogue {
namespace {

namespace bj = boost::json;

// Each row pairs a duration text with the seconds parse_iso8601_duration must give and the text
// display_duration makes of them. For example, "PT1H2M3S" is 3600 + 120 + 3 = 3723 seconds and
// shows as 62:03, because hours are folded into minutes. Every row with 0 seconds and an empty
// display is a text the parser refuses: day or week parts, fractions, units out of order or
// repeated, lower case, signs, spaces, missing numbers or a number too large. So a refusal cannot
// be told apart from a zero duration.
TEST(Duration, Iso8601Table) {
    struct Case {
        const char* text;
        long long seconds;
        const char* display;
    };
    const Case cases[] = {
        {"PT1H2M3S", 3723, "62:03"}, {"PT45S", 45, "0:45"},   {"PT2M", 120, "2:00"},   {"PT1H", 3600, "60:00"},
        {"PT10M9S", 609, "10:09"},   {"PT0S", 0, ""},         {"PT", 0, ""},           {"", 0, ""},
        {"P1DT2H", 0, ""},           {"P1W", 0, ""},          {"PT1.5S", 0, ""},       {"PT3S2M", 0, ""},
        {"PT1H1H", 0, ""},           {"pt1m", 0, ""},         {"PT-1S", 0, ""},        {"PT1M ", 0, ""},
        {" PT1M", 0, ""},            {"PTM", 0, ""},          {"PT5", 0, ""},          {"PT\xef\xbc\x91S", 0, ""},
        {"PT99999999999999999999H", 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_iso8601_duration(std::string_view(c.text)), c.seconds) << c.text;
        EXPECT_EQ(display_duration(parse_iso8601_duration(std::string_view(c.text))), c.display) << c.text;
    }
    // The JSON overload reads only string values. A number, a JSON null and a null pointer all
    // give 0 instead of throwing.
    bj::value number = 65, null = nullptr;
    EXPECT_EQ(parse_iso8601_duration(&number), 0);
    EXPECT_EQ(parse_iso8601_duration(&null), 0);
    EXPECT_EQ(parse_iso8601_duration(static_cast<const bj::value*>(nullptr)), 0);
}

// The shorts test below lowers text with this mapping, so it must not depend on the Turkish
// locale. That is why "#ŞORT" lowers to "#şort" and never contains "#short".
TEST(Lowering, DefaultUnicodeMapping) {
    EXPECT_EQ(unicode_lower("İSTANBUL"), "i\xcc\x87stanbul");  // İ -> i + combining dot above
    EXPECT_EQ(unicode_lower("ILIK"), "ilik");                  // not the Turkish dotless ı
    EXPECT_EQ(unicode_lower("ŞARKI Çağ"), "şarki çağ");
    EXPECT_EQ(unicode_lower("ΣΟΦΊΑ"), "σοφία");
    EXPECT_EQ(unicode_lower("#ShOrTs"), "#shorts");
}

// A video is a short when its lowered title or description contains "#short", or when its duration
// parses to between 1 and 65 seconds. By that rule 65 s is short and 66 s is not. A duration the
// parser refuses, a zero duration and a non-string duration such as 30 all count as no duration.
TEST(Shorts, Table) {
    struct Case {
        const char* snippet;
        const char* details;
        bool is_short;
    };
    const Case cases[] = {
        {R"({"title": "Song #Shorts"})", R"({"duration": "PT10M"})", true},
        {R"({"title": "x", "description": "see #SHORT"})", R"({"duration": "PT10M"})", true},
        {R"({"title": "İlk #ŞORT"})", R"({})", false},
        {R"({"title": "Çok güzel #SHORTS"})", R"({})", true},
        {R"({"title": "#shortcut"})", R"({})", true},  // the tag test is a plain substring test
        {R"({"title": "plain"})", R"({"duration": "PT1M5S"})", true},
        {R"({"title": "plain"})", R"({"duration": "PT1M6S"})", false},
        {R"({"title": "plain"})", R"({"duration": "PT1S"})", true},
        {R"({"title": "plain"})", R"({"duration": "P1DT1S"})", false},
        {R"({"title": "plain"})", R"({"duration": "PT0S"})", false},
        {R"({"title": null, "description": null})", R"({})", false},
        {R"({})", R"({"duration": 30})", false},
    };
    for (const Case& c : cases) {
        bj::value snippet = bj::parse(c.snippet), details = bj::parse(c.details);
        EXPECT_EQ(is_youtube_short(&snippet, &details), c.is_short) << c.snippet << " " << c.details;
    }
    // With no snippet and no details there is nothing to test, and the answer is false rather than
    // an error.
    EXPECT_FALSE(is_youtube_short(nullptr, nullptr));
    bj::value odd = bj::parse(R"({"title": 5})");
    // A null title reads as empty text, but a title of any other non-string type is a shape error
    // and throws ShapeError.
    EXPECT_THROW(is_youtube_short(&odd, nullptr), ShapeError);
}

// entry_thumbnail prefers the medium size over default. An empty medium url moves on to default,
// but a default url is returned even when empty. The fallback is used only when no url member is
// found at all, as in a size entry with only a width, an empty thumbnails object or no thumbnails.
TEST(Thumbnails, DataApiEntryRule) {
    struct Case {
        const char* snippet;
        const char* expect;
    };
    const Case cases[] = {
        {R"({"thumbnails": {"medium": {"url": "M"}, "default": {"url": "D"}}})", "M"},
        {R"({"thumbnails": {"medium": {"url": ""}, "default": {"url": "D"}}})", "D"},
        {R"({"thumbnails": {"default": {"url": ""}}})", ""},
        {R"({"thumbnails": {"default": {"width": 120}}})", "FALLBACK"},
        {R"({"thumbnails": {}})", "FALLBACK"},
        {R"({})", "FALLBACK"},
    };
    for (const Case& c : cases) {
        bj::value snippet = bj::parse(c.snippet);
        EXPECT_EQ(entry_thumbnail(&snippet, "FALLBACK"), c.expect) << c.snippet;
    }
}

// channel_user reads only the first entry of items. Missing text fields become empty strings and
// missing counts become the string "0". A count that is present keeps its JSON type, so videoCount
// 3 stays a number. An empty items list or an error answer gives a result that tests false.
TEST(Library, ChannelUser) {
    bj::value full = bj::parse(R"({"items": [{"id": "UC1", "snippet": {"title": "Ben", "customUrl": "@ben",
        "thumbnails": {"default": {"url": "https://a"}}}, "statistics": {"subscriberCount": "12", "videoCount": 3}}]})");
    EXPECT_EQ(json::to_wire(*channel_user(full)),
              R"({"id": "UC1", "title": "Ben", "customUrl": "@ben", "avatar": "https://a", "subscribers": "12", "videoCount": 3})");
    bj::value bare = bj::parse(R"({"items": [{}]})");
    EXPECT_EQ(json::to_wire(*channel_user(bare)),
              R"({"id": "", "title": "", "customUrl": "", "avatar": "", "subscribers": "0", "videoCount": "0"})");
    EXPECT_FALSE(channel_user(bj::parse(R"({"items": []})")));
    EXPECT_FALSE(channel_user(bj::parse(R"({"error": "refused"})")));
}

// Each playlist keeps its id, title, itemCount, thumbnail and channelTitle. Missing text becomes
// empty and a missing itemCount becomes 0. The thumbnail follows entry_thumbnail with an empty
// fallback, so a default entry without url gives "". An answer without items, such as an error,
// gives an empty list.
TEST(Library, Playlists) {
    bj::value answer = bj::parse(R"({"items": [
        {"id": "PL1", "snippet": {"title": "Yol", "channelTitle": "Ben", "thumbnails": {"medium": {"url": "M"}}},
         "contentDetails": {"itemCount": 7}},
        {"id": "PL2", "snippet": {"thumbnails": {"default": {}}}}]})");
    EXPECT_EQ(json::to_wire(playlists_of(answer)),
              R"([{"id": "PL1", "title": "Yol", "itemCount": 7, "thumbnail": "M", "channelTitle": "Ben"}, )"
              R"({"id": "PL2", "title": "", "itemCount": 0, "thumbnail": "", "channelTitle": ""}])");
    EXPECT_TRUE(playlists_of(bj::parse(R"({"error": "x"})")).empty());
}

// The video id comes from resourceId, and an item without videoId (the deleted row) is dropped.
// The channel is videoOwnerChannelTitle whenever that member exists, even when it is empty (row A
// gives "", not "Mine"); otherwise channelTitle is used. Without thumbnails, the standard
// thumbnail URL built from the id is used.
TEST(Library, PlaylistItems) {
    bj::value answer = bj::parse(R"({"items": [
        {"snippet": {"title": "A", "resourceId": {"videoId": "a1"}, "videoOwnerChannelTitle": "", "channelTitle": "Mine"}},
        {"snippet": {"title": "B", "resourceId": {"videoId": "b1"}, "channelTitle": "Mine"}},
        {"snippet": {"title": "C", "resourceId": {"videoId": "c1"}, "videoOwnerChannelTitle": "Owner",
                     "thumbnails": {"default": {"url": "D"}}}},
        {"snippet": {"title": "deleted", "resourceId": {}}}]})");
    EXPECT_EQ(json::to_wire(playlist_items_of(answer)),
              R"([{"id": "a1", "title": "A", "channel": "", "thumbnail": ")" + standard_thumbnail_url("a1") + R"("}, )"
              R"({"id": "b1", "title": "B", "channel": "Mine", "thumbnail": ")" + standard_thumbnail_url("b1") + R"("}, )"
              R"({"id": "c1", "title": "C", "channel": "Owner", "thumbnail": "D"}])");
}

// liked_items_of drops shorts and items with an empty id. s65 (65 s) and the item tagged in its
// description go, while l66 stays with duration 1:06. The parser refuses P1DT1S, so "day" is not a
// short: it stays with an empty duration and the standard thumbnail for its id.
TEST(Library, LikedLeavesShortsOut) {
    bj::value answer = bj::parse(R"({"items": [
        {"id": "s65", "snippet": {"title": "a"}, "contentDetails": {"duration": "PT1M5S"}},
        {"id": "l66", "snippet": {"title": "b", "channelTitle": "Kanal", "thumbnails": {"medium": {"url": "M"}}},
         "contentDetails": {"duration": "PT1M6S"}},
        {"id": "tag", "snippet": {"title": "c", "description": "#Shorts"}, "contentDetails": {"duration": "PT10M"}},
        {"id": "day", "snippet": {"title": "d"}, "contentDetails": {"duration": "P1DT1S"}},
        {"id": "", "snippet": {"title": "no id"}}]})");
    EXPECT_EQ(json::to_wire(liked_items_of(answer)),
              R"([{"id": "l66", "title": "b", "channel": "Kanal", "thumbnail": "M", "duration": "1:06"}, )"
              R"({"id": "day", "title": "d", "channel": "", "thumbnail": ")" + standard_thumbnail_url("day") +
                  R"(", "duration": ""}])");
}

// Only ids starting with "mix_" or "RD" are mixes; "PLmix_" and the empty id are not.
// mix_search_text removes the "mix_" prefix and every "RD", turns underscores into spaces and
// trims. It then adds a fixed suffix, so "mix_RDfoo_" gives "foo" plus that suffix. When nothing
// is left, as with "mix_" or "RD", a fixed general query is returned instead.
TEST(Library, MixSearchText) {
    struct Case {
        const char* id;
        bool mix;
        const char* search;
    };
    const Case cases[] = {
        {"mix_Sezen_Aksu", true, "Sezen Aksu şarkıları"},
        {"mix_", true, "Türkçe pop ve rap hit şarkılar"},
        {"RD", true, "Türkçe pop ve rap hit şarkılar"},
        {"RDxRDy", true, "xy şarkıları"},
        {"mix_RDfoo_", true, "foo şarkıları"},
        {"RDCLAK5uy_abc", true, "CLAK5uy abc şarkıları"},
        {"PLmix_", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_mix_playlist(c.id), c.mix) << c.id;
        if (c.mix) {
            EXPECT_EQ(mix_search_text(c.id), c.search) << c.id;
        }
    }
}

// A query parameter wins over the header whenever it is given. Otherwise only an exact "Bearer"
// scheme followed by a space counts, and spaces around the token are trimmed. A lowercase scheme,
// another scheme, a bare "Bearer" or an empty header all give an empty token.
TEST(Library, TokenRule) {
    std::string param = "from-query";
    EXPECT_EQ(token_of(&param, "Bearer from-header"), "from-query");
    EXPECT_EQ(token_of(nullptr, "Bearer   tok  "), "tok");
    EXPECT_EQ(token_of(nullptr, "bearer tok"), "");
    EXPECT_EQ(token_of(nullptr, "Bearer"), "");
    EXPECT_EQ(token_of(nullptr, "Bearer "), "");
    EXPECT_EQ(token_of(nullptr, "Basic abc"), "");
    EXPECT_EQ(token_of(nullptr, ""), "");
}

// ---- the Data API call and the settings file ------------------------------------------

struct FakeApi {
    // This body is returned by every Data API call until a test changes it.
    std::string body;
    // When set, each call is still recorded first and then throws HttpsError with status 401.
    bool fail = false;
    std::vector<std::pair<std::string, std::string>> calls;  // url, token
    // The directory name holds the process id, so separate test processes do not share a settings
    // file.
    std::filesystem::path dir;

    // Leftovers from an earlier run are removed first, so the default-settings test always starts
    // with no file on disk.
    explicit FakeApi(std::string name)
        : dir(std::filesystem::temp_directory_path() / ("kelvora-catalogue-" + name + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~FakeApi() { std::filesystem::remove_all(dir); }

    // The clock is fixed at 0 and page fetching always throws. Only the Data API can answer, and
    // each of its calls is recorded with its url and token.
    CatalogueConfig config() {
        CatalogueConfig c;
        c.base_dir = dir;
        c.now = [] { return 0.0; };
        c.sources.fetch_page = [](const std::string&) -> std::string { throw HttpsError("no pages"); };
        // The lambda captures this, so the FakeApi must outlive any Catalogue built from this
        // config.
        c.sources.fetch_data_api = [this](const std::string& url, const std::string& token) {
            calls.emplace_back(url, token);
            if (fail) throw HttpsError("HTTP Error 401", 401);
            return body;
        };
        return c;
    }
};

// fetch_google_api puts the v3 base path in front of the relative query and passes the token
// through unchanged. The body is parsed and returned as is.
TEST(DataApi, UrlAnswersAndErrorRecords) {
    FakeApi api("api");
    Catalogue c(api.config());
    api.body = R"({"items": [1]})";
    EXPECT_EQ(json::to_wire(c.fetch_google_api("videos?part=snippet,contentDetails&myRating=like", "tok")), R"({"items": [1]})");
    ASSERT_EQ(api.calls.size(), 1u);
    EXPECT_TRUE(api.calls[0].first.ends_with("/youtube/v3/videos?part=snippet,contentDetails&myRating=like"));
    EXPECT_EQ(api.calls[0].second, "tok");

    // A body that is not exactly one valid JSON value (garbage, trailing text, invalid UTF-8 or
    // nothing) becomes an object with a single string "error" member instead of an exception.
    for (const char* bad : {"not json", "{\"a\": 1} trailing", "{\"a\": \"\xff\"}", ""}) {
        api.body = bad;
        bj::value v = c.fetch_google_api("x", "tok");
        ASSERT_TRUE(v.is_object()) << bad;
        EXPECT_EQ(v.as_object().size(), 1u) << bad;
        EXPECT_TRUE(v.as_object().at("error").is_string()) << bad;
    }
    // A refused call also turns into a one-member error object. Its text must not repeat the
    // token, so a token cannot leak into replies.
    api.fail = true;
    bj::value refused = c.fetch_google_api("x", "secret-token");
    EXPECT_EQ(refused.as_object().size(), 1u);
    EXPECT_EQ(std::string(refused.at("error").as_string()).find("secret-token"), std::string::npos);
}

TEST(OAuthConfig, DefaultsStoresAnyJsonAndEscapes) {
    FakeApi api("oauth");
    Catalogue c(api.config());
    EXPECT_EQ(json::to_wire(c.load_oauth_config()), R"({"client_id": "", "auto_connect": true})");
    EXPECT_FALSE(std::filesystem::exists(api.dir / "oauth_config.json"));  // the default is not written

    ASSERT_TRUE(c.save_oauth_config(bj::parse(R"({"client_id": "İd", "auto_connect": false})")));
    std::ifstream in(api.dir / "oauth_config.json");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "{\n  \"client_id\": \"\\u0130d\",\n  \"auto_connect\": false\n}");

    ASSERT_TRUE(c.save_oauth_config(bj::parse("[1, 2]")));
    EXPECT_EQ(json::to_wire(c.load_oauth_config()), "[1, 2]");

    std::ofstream(api.dir / "oauth_config.json") << "{broken";
    EXPECT_EQ(json::to_wire(c.load_oauth_config()), R"({"client_id": "", "auto_connect": true})");
}

// The base directory does not exist and the save does not create it, so the failure is reported as
// false rather than thrown.
TEST(OAuthConfig, FailedSaveReportsFalse) {
    FakeApi api("oauth-ro");
    CatalogueConfig config = api.config();
    config.base_dir = api.dir / "missing" / "folder";
    Catalogue c(std::move(config));
    EXPECT_FALSE(c.save_oauth_config(bj::parse("{}")));
}

}  // namespace
}  // namespace kelvora::catalogue

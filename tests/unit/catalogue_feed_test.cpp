// The personal feed: artists from likes and subscriptions, artist searches,
// the trend top-up, the mix cards and the per-user cache.
#include "catalogue/catalogue.hpp"
#include "catalogue/feed.hpp"
#include "catalogue/urls.hpp"
#include "core/session_state.hpp"
#include "util/https_client.hpp"
#include "util/json.hpp"
#include "util/query.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <map>

namespace kelvora::catalogue {
namespace {

namespace bj = boost::json;

// Each row pairs a channel title with the artist clean_artist_name must give. Outer spaces are
// trimmed. A " - Topic" suffix is cut only in that exact case, and repeatedly, so "A - topic"
// survives. A trailing "VEVO" is cut, but a leading "Vevo" is kept. Both cuts apply to one title,
// so "AVEVO - Topic" gives "A". A title that is nothing but a suffix gives the empty string.
TEST(Artists, Cleaning) {
    struct Case {
        const char* channel;
        const char* artist;
    };
    const Case cases[] = {
        {"Sezen Aksu - Topic", "Sezen Aksu"}, {"TarkanVEVO", "Tarkan"},     {"  Mabel Matiz  ", "Mabel Matiz"},
        {"X - Topic - Topic", "X"},           {"VEVO", ""},                {" - Topic", ""},
        {"Vevo Band", "Vevo Band"},           {"A - topic", "A - topic"},  {"AVEVO - Topic", "A"},
    };
    // Streaming the channel into the failure message makes a failing row name itself.
    for (const Case& c : cases) EXPECT_EQ(clean_artist_name(c.channel), c.artist) << c.channel;
}

// feed_cache_key keeps the last 16 characters of a token; anything of 16 or fewer comes back
// whole.
TEST(Artists, CacheKeyIsTheLast16Characters) {
    EXPECT_EQ(feed_cache_key("short"), "short");
    EXPECT_EQ(feed_cache_key("0123456789abcdef"), "0123456789abcdef");
    EXPECT_EQ(feed_cache_key("xx0123456789abcdef"), "0123456789abcdef");
    // The input has 17 characters but 19 UTF-8 bytes, because ç and ğ take two bytes each. Only
    // one leading 'x' is dropped, so the count is by code point.
    EXPECT_EQ(feed_cache_key("xxçğ3456789abcdef"), "xçğ3456789abcdef");  // characters, not bytes
}

// Parses the literal and takes it as an array; boost::json's as_array throws if the text is not an
// array.
bj::array feed_of(const char* json_text) { return bj::parse(json_text).as_array(); }

TEST(Cards, LeadCardAndThreeArtists) {
    bj::array feed = feed_of(R"([{"id": "1", "channel": "Other", "thumbnail": "T1"},
                                 {"id": "2", "channel": "SEZEN AKSU - Topic", "thumbnail": "T2"},
                                 {"id": "3", "channel": "Sezen Aksu", "thumbnail": "T3"},
                                 {"id": "4", "channel": "Mabel Matiz", "thumbnail": ""},
                                 {"id": "5", "channel": "Mabel Matiz", "thumbnail": "T5"}])");
    // The fourth artist gets no card: one lead card plus three artist cards. Spaces in a name
    // become underscores in the id.
    bj::array cards = build_mix_cards(feed, {"Sezen Aksu", "Mabel Matiz", "Nobody Here", "Fourth"});
    // The lead card is named for the first artist and takes the first feed item's thumbnail (T1).
    // An artist card takes the thumbnail of the first item whose lower-cased channel contains the
    // lower-cased name, so "SEZEN AKSU - Topic" gives T2. Mabel's first match has an empty
    // thumbnail, and it becomes the placeholder rather than T5. An artist with no match also gets
    // the placeholder.
    EXPECT_EQ(json::to_wire(cards),
              R"x([{"id": "mix_Sezen_Aksu", "title": "Benim Kar\u0131\u015f\u0131m\u0131m (My Mix)", "thumbnail": "T1", )x"
              R"("itemCount": "100+ Par\u00e7a", "channelTitle": "YouTube \u2022 Sana \u00d6zel Ak\u0131\u015f"}, )"
              R"({"id": "mix_Sezen_Aksu", "title": "Miks: Sezen Aksu", "thumbnail": "T2", "itemCount": "50+ Par\u00e7a", )"
              R"("channelTitle": "Sana \u00d6zel Sanat\u00e7\u0131 Miksi"}, )"
              R"({"id": "mix_Mabel_Matiz", "title": "Miks: Mabel Matiz", "thumbnail": "/apple-touch-icon.png", )"
              R"("itemCount": "50+ Par\u00e7a", "channelTitle": "Sana \u00d6zel Sanat\u00e7\u0131 Miksi"}, )"
              R"({"id": "mix_Nobody_Here", "title": "Miks: Nobody Here", "thumbnail": "/apple-touch-icon.png", )"
              R"("itemCount": "50+ Par\u00e7a", "channelTitle": "Sana \u00d6zel Sanat\u00e7\u0131 Miksi"}])");
}

TEST(Cards, WithoutArtistsOrWithoutItems) {
    bj::array one = feed_of(R"([{"id": "1", "channel": "c"}])");
    // With items but no artists, the only card is the lead card, named "Sana_Ozel".
    bj::array cards = build_mix_cards(one, {});
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].at("id").as_string(), "mix_Sana_Ozel");
    EXPECT_EQ(cards[0].at("thumbnail").as_string(), "/apple-touch-icon.png");  // the item has no thumbnail member

    bj::array none;
    // With an empty feed there is no lead card. Of five artists, four get cards, so index 3 is D
    // and E is left out.
    bj::array artist_only = build_mix_cards(none, {"A", "B", "C", "D", "E"});
    ASSERT_EQ(artist_only.size(), 4u);
    EXPECT_EQ(artist_only[3].at("id").as_string(), "mix_D");
    // With neither items nor artists, no cards at all.
    EXPECT_TRUE(build_mix_cards(none, {}).empty());
}

TEST(Cards, DefaultLowerCasingDecidesTheMatch) {
    // "İ" lowers to "i" + U+0307, so "İLYAS" does not contain "ilyas" while "ILYAS" does.
    bj::array feed = feed_of(R"([{"id": "1", "channel": "İLYAS", "thumbnail": "dotted"},
                                 {"id": "2", "channel": "ILYAS", "thumbnail": "plain"}])");
    // Expect a lead card plus the Ilyas card.
    bj::array cards = build_mix_cards(feed, {"Ilyas"});
    ASSERT_EQ(cards.size(), 2u);
    // The artist card skips the dotted item, whose lowered form lacks "ilyas", and takes the
    // second item's thumbnail.
    EXPECT_EQ(cards[1].at("thumbnail").as_string(), "plain");
}

// ---- the whole feed against fakes ---------------------------------------------------------

std::string liked_entry(const std::string& id, const std::string& channel, const std::string& title = "t",
                        const std::string& duration = "PT3M") {
    // Builds one Data API video item; the arguments are pasted in unescaped, so they must not
    // contain quotes. The defaults give a three-minute video titled "t".
    return R"({"id": ")" + id + R"(", "snippet": {"title": ")" + title + R"(", "channelTitle": ")" + channel +
           R"("}, "contentDetails": {"duration": ")" + duration + R"("}})";
}

std::string answer(const std::vector<std::string>& entries) {
    std::string list;
    for (const auto& e : entries) list += (list.empty() ? "" : ", ") + e;
    // Wraps entries in an "items" array, the shape the fake Data API returns.
    return "{\"items\": [" + list + "]}";
}

std::string video(const std::string& id, const std::string& title = "T", const std::string& channel = "C") {
    // Builds a search-result renderer, with the title as simpleText and the channel as the first
    // ownerText run.
    return R"({"videoRenderer": {"videoId": ")" + id + R"(", "title": {"simpleText": ")" + title +
           R"("}, "ownerText": {"runs": [{"text": ")" + channel + R"("}]}}})";
}

std::string page(const std::vector<std::string>& renderers) {
    std::string list;
    for (const auto& r : renderers) list += (list.empty() ? "" : ", ") + r;
    // Wraps renderers in an assignment to ytInitialData, so the body reads like a results page
    // script.
    return "var ytInitialData = {\"c\": [" + list + "]};";
}

struct Fakes {
    std::map<std::string, std::string> pages;  // search text -> page
    std::map<std::string, std::string> api;    // path prefix -> body
    bool refuse = false;
    std::vector<std::string> requested;  // search texts and Data API paths
    // Seconds read by the catalogue through config().now; tests advance it to age the per-user
    // cache.
    double clock = 5000;

    CatalogueConfig config() {
        CatalogueConfig c;
        c.base_dir = "/nonexistent";
        // Every hook captures this, so a Fakes must outlive its Catalogue, and later changes to
        // clock or refuse are seen by it.
        c.now = [this] { return clock; };
        c.sources.fetch_page = [this](const std::string& url) {
            std::string prefix = web_url("/results?search_query=");
            // A search URL is decoded back to its query text, so pages can be keyed by plain text
            // such as "Artist0 şarkıları"; any other URL is looked up whole.
            std::string text = url.starts_with(prefix) ? decode_query_component(url.substr(prefix.size())) : url;
            requested.push_back("search:" + text);
            auto it = pages.find(text);
            // An unknown page fails the way a real missing page would, with a 404 HttpsError.
            if (it == pages.end()) throw HttpsError("HTTP Error 404", 404);
            return it->second;
        };
        c.sources.fetch_data_api = [this](const std::string& url, const std::string&) {
            // Keeps what follows "/youtube/v3/" (12 characters) up to any '?', so
            // ".../youtube/v3/videos?part=x" becomes "videos".
            std::string path = url.substr(url.find("/youtube/v3/") + 12);
            path = path.substr(0, path.find('?'));
            requested.push_back("api:" + path);
            // The request is recorded before refusing, so refused calls still show in requested.
            if (refuse) throw HttpsError("HTTP Error 401", 401);
            auto it = api.find(path);
            if (it == api.end()) throw HttpsError("HTTP Error 404", 404);
            return it->second;
        };
        return c;
    }
    std::size_t count(std::string_view prefix) const {
        std::size_t n = 0;
        // The bool from starts_with adds 0 or 1.
        for (const auto& r : requested) n += r.starts_with(prefix);
        return n;
    }
};

std::vector<std::string> ids(const bj::object& reply) {
    std::vector<std::string> out;
    // Item ids in reply order; at() throws if an item has no id.
    for (const auto& i : reply.at("items").as_array()) out.emplace_back(i.at("id").as_string());
    return out;
}

TEST(Feed, NoTokenFetchesNothing) {
    Fakes f;
    Catalogue c(f.config());
    // An empty token gives empty mixes and items without any Data API call or search.
    EXPECT_EQ(json::to_wire(c.get_personalized_foryou("")), R"({"mixes": [], "items": []})");
    EXPECT_TRUE(f.requested.empty());
}

TEST(Feed, SevenChannelsGiveSixArtistsWithoutSubscriptions) {
    Fakes f;
    std::vector<std::string> liked;
    for (int i = 0; i < 7; ++i) liked.push_back(liked_entry("l" + std::to_string(i), "Artist" + std::to_string(i) + " - Topic"));
    f.api["videos"] = answer(liked);
    f.pages["Artist0 şarkıları"] = page({video("l1"), video("s1", "Song #Shorts"), video("a0x"), video("a0y"), video("a0z"),
                                         video("a0w"), video("a0v")});
    f.pages["Artist1 şarkıları"] = page({video("a1a"), video("a1b"), video("a1c"), video("a1d")});
    Catalogue c(f.config());
    bj::object reply = c.get_personalized_foryou("token-abcdefghijklmnop");
    // Seven liked channels already give six artists, so subscriptions are never asked for.
    EXPECT_EQ(f.count("api:subscriptions"), 0u);
    // Four artist searches, in artist order; no trend top-up at 15 items.
    EXPECT_EQ(f.count("search:"), 4u);
    // requested[0] is the liked-videos call, so the searches sit at indexes 1 to 4.
    EXPECT_EQ(f.requested[1], "search:Artist0 şarkıları");
    EXPECT_EQ(f.requested[4], "search:Artist3 şarkıları");
    // The seven liked items come first. Artist0's page loses l1, already in the feed, and s1,
    // whose title marks it as a short. It then gives four items and a0v is cut, as is any fifth.
    // Artist1 gives four. Artist2 and Artist3 have no page, and their 404s add nothing. That makes
    // 15 items, so no trend search.
    EXPECT_EQ(ids(reply), (std::vector<std::string>{"l0", "l1", "l2", "l3", "l4", "l5", "l6", "a0x", "a0y", "a0z", "a0w",
                                                    "a1a", "a1b", "a1c", "a1d"}));
    const bj::array& mixes = reply.at("mixes").as_array();
    ASSERT_EQ(mixes.size(), 4u);
    // Lead card for Artist0, then artist cards for Artist0, Artist1 and Artist2.
    EXPECT_EQ(mixes[0].at("id").as_string(), "mix_Artist0");
    EXPECT_EQ(mixes[1].at("id").as_string(), "mix_Artist0");
    EXPECT_EQ(mixes[3].at("id").as_string(), "mix_Artist2");
    // A liked item keeps its channel as given (trimmed, not cleaned).
    EXPECT_EQ(reply.at("items").as_array()[0].at("channel").as_string(), "Artist0 - Topic");
}

TEST(Feed, FewArtistsAskForSubscriptionsAndShortsAddNothing) {
    Fakes f;
    f.api["videos"] = answer({liked_entry("l1", "TarkanVEVO"), liked_entry("l2", "Tarkan - Topic"),
                              liked_entry("sh", "Shorty", "clip #shorts"), liked_entry("q", "Quick", "t", "PT30S"),
                              liked_entry("l3", " Sezen "), R"({"snippet": {"channelTitle": "NoId"}})"});
    f.api["subscriptions"] = answer({R"({"snippet": {"title": "Sezen"}})", R"({"snippet": {"title": " Mabel "}})",
                                     R"({"snippet": {"title": "A"}})", R"({"snippet": {"title": "B"}})",
                                     R"({"snippet": {"title": "C"}})", R"({"snippet": {"title": "D"}})"});
    f.pages["Tarkan şarkıları"] = page({video("t1", "x", "Tarkan")});
    Catalogue c(f.config());
    bj::object reply = c.get_personalized_foryou("tok");
    // Likes give only two artists, so subscriptions are fetched once.
    EXPECT_EQ(f.count("api:subscriptions"), 1u);
    std::vector<std::string> searched;
    for (const auto& r : f.requested)
        if (r.starts_with("search:")) searched.push_back(r);
    // Artists: Tarkan, Sezen (likes), then Mabel, A, B, C from subscriptions (6 at most);
    // searches for the first four, then the trend top-up searches (feed below 15).
    ASSERT_GE(searched.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(searched.begin(), searched.begin() + 4),
              (std::vector<std::string>{"search:Tarkan şarkıları", "search:Sezen şarkıları", "search:Mabel şarkıları",
                                        "search:A şarkıları"}));
    // Both Tarkan channels clean to one artist. The "#shorts" title, in either case, is dropped,
    // and so is the PT30S item. " Sezen " is trimmed, and the entry without an id is skipped. The
    // trend page is missing, so the feed stays at four items.
    EXPECT_EQ(ids(reply), (std::vector<std::string>{"l1", "l2", "l3", "t1"}));
    const bj::array& mixes = reply.at("mixes").as_array();
    ASSERT_EQ(mixes.size(), 4u);
    EXPECT_EQ(mixes[0].at("id").as_string(), "mix_Tarkan");
    // Liked items carry no thumbnail member, so cards use the standard thumbnail for the matching
    // video id.
    EXPECT_EQ(mixes[1].at("thumbnail").as_string(), standard_thumbnail_url("l1"));
    EXPECT_EQ(mixes[2].at("thumbnail").as_string(), standard_thumbnail_url("l3"));
    // Mabel comes from subscriptions and matches no feed item.
    EXPECT_EQ(mixes[3].at("thumbnail").as_string(), "/apple-touch-icon.png");
}

TEST(Feed, TrendTopUpFillsSmallFeedsTo30) {
    for (int liked_count : {14, 15}) {
        Fakes f;
        std::vector<std::string> liked;
        // Empty channels give no artists, so no artist searches are made.
        for (int i = 0; i < liked_count; ++i) liked.push_back(liked_entry("l" + std::to_string(i), ""));
        f.api["videos"] = answer(liked);
        std::vector<std::string> trend;
        // The first two trend results repeat liked ids l0 and l1.
        for (int i = 0; i < 40; ++i) trend.push_back(video(i < 2 ? "l" + std::to_string(i) : "tr" + std::to_string(i)));
        f.pages["Türkiye Trend Müzik"] = page(trend);
        Catalogue c(f.config());
        bj::object reply = c.get_personalized_foryou("tok");
        if (liked_count == 14) {
            // With 14 liked items, the top-up adds trend items until the feed holds exactly 30: 16
            // of the 38 new ones.
            EXPECT_EQ(reply.at("items").as_array().size(), 30u);
            EXPECT_EQ(ids(reply)[14], "tr2");  // trend items already in the feed are passed over
        } else {
            EXPECT_EQ(reply.at("items").as_array().size(), 15u);
            EXPECT_EQ(f.count("search:"), 0u);
        }
        // No artists: only the lead card, named for nobody.
        ASSERT_EQ(reply.at("mixes").as_array().size(), 1u);
        EXPECT_EQ(reply.at("mixes").as_array()[0].at("id").as_string(), "mix_Sana_Ozel");
    }
}

TEST(Feed, RefusedTokenFallsBackToTrendsAndIsCached) {
    Fakes f;
    f.refuse = true;
    f.pages["Türkiye Trend Müzik"] = page({video("tr1"), video("tr2")});
    Catalogue c(f.config());
    // The liked-videos call is refused with a 401, and the feed is then built from the trend
    // search alone.
    bj::object reply = c.get_personalized_foryou("refused-token-0123456789");
    EXPECT_EQ(ids(reply), (std::vector<std::string>{"tr1", "tr2"}));
    EXPECT_EQ(json::to_wire(reply.at("mixes").as_array()[0].at("id")), "\"mix_Sana_Ozel\"");
    std::size_t before = f.requested.size();
    // Same last 16 characters: the stored reply, without any request.
    EXPECT_EQ(c.get_personalized_foryou("another-token-0123456789"), reply);
    EXPECT_EQ(f.requested.size(), before);
    // At 299 seconds the stored reply is still served; at 301 it is fetched again.
    f.clock += 299;
    c.get_personalized_foryou("refused-token-0123456789");
    EXPECT_EQ(f.requested.size(), before);
    f.clock += 2;
    c.get_personalized_foryou("refused-token-0123456789");
    EXPECT_GT(f.requested.size(), before);
}

TEST(Feed, NothingAtAllIsCachedToo) {
    Fakes f;
    f.refuse = true;
    Catalogue c(f.config());
    // With the token refused and no trend page, the empty reply is still stored.
    EXPECT_EQ(json::to_wire(c.get_personalized_foryou("tok")), R"({"mixes": [], "items": []})");
    std::size_t before = f.requested.size();
    c.get_personalized_foryou("tok");
    EXPECT_EQ(f.requested.size(), before);
}

}  // namespace
}  // namespace kelvora::catalogue

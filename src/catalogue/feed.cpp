// The personal feed: liked videos, favourite artists' songs and trending music,
// with mix cards, kept for five minutes per user.
#include "catalogue/feed.hpp"

#include "catalogue/catalogue.hpp"
#include "catalogue/library.hpp"
#include "catalogue/reader.hpp"
#include "core/session_state.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <unordered_set>

namespace kelvora::catalogue {

namespace {

// The cached reply lives 300 seconds from the moment the request started, not from when the feed
// was finished.
constexpr double FEED_CACHE_SECONDS = 300;
// Feed::artists keeps at most six names. Fewer than five after the liked step triggers the
// subscriptions step. Only the first four artists are searched and given cards, and each search
// adds at most four songs.
constexpr std::size_t MAX_ARTISTS = 6;
constexpr std::size_t ENOUGH_ARTISTS = 5;
constexpr std::size_t SEARCHED_ARTISTS = 4;
constexpr std::size_t PER_ARTIST = 4;
// Trending fills the feed up to 30 only when fewer than 15 items came from liked videos and artist
// searches; those two sources alone can go past 35, which is why the reply is cut to MAX_ITEMS.
constexpr std::size_t TOP_UP_BELOW = 15;
constexpr std::size_t TOP_UP_TO = 30;
constexpr std::size_t MAX_CARDS = 4;
constexpr std::size_t MAX_ITEMS = 35;
constexpr const char* ICON = "/apple-touch-icon.png";

// Used for mix card ids; mix_search_text turns "_" back into spaces, so "mix_Artist_Name" is
// searched as "Artist Name şarkıları".
std::string replace_spaces(std::string s) {
    for (char& c : s)
        if (c == ' ') c = '_';
    return s;
}

std::string remove_all(std::string s, std::string_view part) {
    // The search resumes at `at` because the erase shifted the text after it into that place;
    // "ArtistVEVOVEVO" becomes "Artist".
    for (std::size_t at = s.find(part); at != std::string::npos; at = s.find(part, at)) s.erase(at, part.size());
    return s;
}

bj::object card(std::string id, std::string title, bj::value thumbnail, const char* count, const char* label) {
    return {{"id", "mix_" + replace_spaces(std::move(id))},
            {"title", std::move(title)},
            {"thumbnail", std::move(thumbnail)},
            {"itemCount", count},
            {"channelTitle", label}};
}

// The picture of the artist's first video in the feed.
std::string artist_thumbnail(const bj::array& feed, const std::string& artist) {
    std::string name = unicode_lower(artist);
    for (const bj::value& v : feed) {
        const bj::object& item = v.as_object();
        // A lower-cased substring test, so a channel "Artist - Topic" matches the cleaned name
        // "artist".
        if (unicode_lower(text(item.if_contains("channel"))).find(name) == std::string::npos) continue;
        std::string_view picture = text(item.if_contains("thumbnail"));
        // Only the first matching item is used; if its thumbnail is empty the icon is returned
        // without looking further.
        return picture.empty() ? ICON : std::string(picture);
    }
    return ICON;
}

// The feed as it grows: items once per id, and up to six favourite artists.
struct Feed {
    bj::array items;
    std::unordered_set<std::string> ids;
    std::vector<std::string> artists;

    // The id is recorded before the push, and an item whose id is already present is dropped with
    // false.
    bool add(bj::value item, std::string_view id) {
        if (!ids.emplace(id).second) return false;
        items.push_back(std::move(item));
        return true;
    }
    void add_artist(std::string_view channel) {
        if (channel.empty()) return;
        std::string name = clean_artist_name(channel);
        // Duplicates are compared after cleaning, so "Name - Topic" and "NameVEVO" both become one
        // entry "Name"; names seen after the sixth are ignored.
        if (name.empty() || artists.size() >= MAX_ARTISTS) return;
        for (const std::string& a : artists)
            if (a == name) return;
        artists.push_back(std::move(name));
    }

    void add_liked(const bj::value& answer) {
        const bj::array* entries = answer.is_object() ? array_at(get(&answer, "items")) : nullptr;
        if (!entries) return;
        for (const bj::value& e : *entries) {
            std::string_view id = text(get(&e, "id"));
            const bj::value* snippet = get(&e, "snippet");
            const bj::value* details = get(&e, "contentDetails");
            if (id.empty() || is_youtube_short(snippet, details)) continue;
            std::string channel(trim(text(get(snippet, "channelTitle"))));
            // The artist is recorded before the duplicate check, so a liked video already in the
            // feed still adds its channel.
            add_artist(channel);
            // Checked before the item is built, so a duplicate costs no thumbnail or duration
            // work.
            if (ids.contains(std::string(id))) continue;
            add(bj::object{{"id", id},
                           {"title", text(get(snippet, "title"))},
                           {"channel", channel},
                           {"thumbnail", entry_thumbnail(snippet, standard_thumbnail_url(id))},
                           {"duration", display_duration(parse_iso8601_duration(get(details, "duration")))}},
                id);
        }
    }

    void add_subscriptions(const bj::value& answer) {
        const bj::array* entries = answer.is_object() ? array_at(get(&answer, "items")) : nullptr;
        if (!entries) return;
        // Subscriptions give only artist names, never items.
        for (const bj::value& e : *entries) add_artist(trim(text(at(&e, "snippet", "title"))));
    }

    void add_artist_songs(bj::array results) {
        std::size_t taken = 0;
        for (bj::value& v : results) {
            // Skipped results do not count toward the four.
            if (taken == PER_ARTIST) break;
            const bj::object& item = v.as_object();
            std::string id(text(item.if_contains("id")));
            if (id.empty() || ids.contains(id) || has_shorts_tag(unicode_lower(text(item.if_contains("title"))))) continue;
            // Moves the value out of `results`, which this method owns by value.
            add(std::move(v), id);
            ++taken;
        }
    }

    void top_up(const bj::array& trending) {
        for (const bj::value& v : trending) {
            // Duplicates are still rejected by add, so the loop can use up the trending list
            // before reaching 30.
            if (items.size() >= TOP_UP_TO) break;
            std::string_view id = text(v.as_object().if_contains("id"));
            if (!id.empty()) add(v, id);
        }
    }
};

template <class F>
void guarded_step(const char* name, F&& step) {
    // Each network step is isolated: a failure is logged under the step's name, and the feed goes
    // on with what the earlier steps gathered.
    try {
        step();
    } catch (const std::exception& e) {
        log_debug(std::string("[ForYou] ") + name + ": " + e.what());
    }
}

}  // namespace

std::string clean_artist_name(std::string_view channel) {
    // "ArtistVEVO" and "Artist - Topic" both give "Artist".
    return std::string(trim(remove_all(remove_all(std::string(channel), " - Topic"), "VEVO")));
}

bj::array build_mix_cards(const bj::array& feed, const std::vector<std::string>& artists) {
    bj::array cards;
    // The lead card exists only for a non-empty feed; it reuses the first item's thumbnail value
    // as it is, or the icon when that member is missing.
    if (!feed.empty()) {
        const bj::value* first = feed.front().as_object().if_contains("thumbnail");
        cards.push_back(card(artists.empty() ? "Sana_Ozel" : artists.front(), "Benim Karışımım (My Mix)",
                             first ? *first : bj::value(ICON), "100+ Parça", "YouTube • Sana Özel Akış"));
    }
    // With a lead card, at most three artist cards follow; an empty feed with six artists gives
    // four artist cards.
    for (std::size_t i = 0; i < artists.size() && i < SEARCHED_ARTISTS && cards.size() < MAX_CARDS; ++i)
        cards.push_back(card(artists[i], "Miks: " + artists[i], bj::value(artist_thumbnail(feed, artists[i])),
                             "50+ Parça", "Sana Özel Sanatçı Miksi"));
    return cards;
}

std::string feed_cache_key(std::string_view token) {
    std::size_t n = 0, i = token.size();
    // Counts only bytes that are not UTF-8 continuation bytes (10xxxxxx), so the key is the last
    // 16 code points and never splits a character; a shorter token is used whole.
    while (i > 0 && n < 16) {
        --i;
        if ((static_cast<unsigned char>(token[i]) & 0xC0) != 0x80) ++n;
    }
    return std::string(token.substr(i));
}

bj::object Catalogue::get_personalized_foryou(const std::string& token) {
    // An empty token gets empty lists without any fetch or cache entry.
    if (token.empty()) return {{"mixes", bj::array()}, {"items", bj::array()}};
    double started = now();
    std::string key = feed_cache_key(token);
    std::shared_ptr<const bj::object> hit = _cache_foryou.with([&](auto& cache) -> std::shared_ptr<const bj::object> {
        auto it = cache.find(key);
        return it != cache.end() && it->second.expires_at > started ? it->second.data : nullptr;
    });
    // A hit returns a copy of the shared cached object.
    if (hit) return *hit;

    Feed feed;
    guarded_step("liked", [&] {
        feed.add_liked(fetch_google_api("videos?part=snippet,contentDetails&myRating=like&maxResults=25", token));
    });
    // The liked step runs first because it fills the artists that the following steps depend on.
    if (feed.artists.size() < ENOUGH_ARTISTS)
        guarded_step("subscriptions", [&] {
            feed.add_subscriptions(fetch_google_api("subscriptions?part=snippet&mine=true&maxResults=10", token));
        });
    for (std::size_t i = 0; i < feed.artists.size() && i < SEARCHED_ARTISTS; ++i)
        guarded_step("artist", [&] { feed.add_artist_songs(search_youtube(feed.artists[i] + " şarkıları")); });
    if (feed.items.size() < TOP_UP_BELOW) guarded_step("trending", [&] { feed.top_up(get_trending_music()); });

    bj::array items = std::move(feed.items);
    // Cards are built from the whole list before the cut to 35, so an artist's thumbnail may come
    // from an item the reply drops.
    bj::array mixes = build_mix_cards(items, feed.artists);
    if (items.size() > MAX_ITEMS) items.resize(MAX_ITEMS);
    auto reply = std::make_shared<const bj::object>(bj::object{{"mixes", std::move(mixes)}, {"items", std::move(items)}});
    // Two requests that miss at the same time both build the feed, and the later store replaces
    // the earlier one.
    _cache_foryou.with([&](auto& cache) { cache[key] = FeedEntry{started + FEED_CACHE_SECONDS, reply}; });
    return *reply;
}

}  // namespace kelvora::catalogue

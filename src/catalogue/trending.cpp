// What is trending: music from three searches (cached for ten minutes) and the
// site's trending page.
#include "catalogue/catalogue.hpp"
#include "catalogue/extract.hpp"
#include "catalogue/reader.hpp"
#include "catalogue/urls.hpp"
#include "util/log.hpp"

#include <algorithm>
#include <unordered_set>

namespace kelvora::catalogue {

namespace {

// Music stays cached for 600 seconds. The search loop stops once a query brings the total to at
// least 25, and at most 35 results are kept.
constexpr double MUSIC_CACHE_SECONDS = 600;
constexpr std::size_t MUSIC_ENOUGH = 25;
constexpr std::size_t MUSIC_LIMIT = 35;
constexpr std::size_t VIDEOS_LIMIT = 25;
constexpr const char* MUSIC_FALLBACK = "Türkiye Trend Müzik";
constexpr const char* VIDEOS_FALLBACK = "Türkiye Trend";

// An hour or longer: the display length has two or more ":".
bool hour_or_longer(const bj::object& item) {
    std::string_view d = text(item.if_contains("duration"));
    // For example 1:02:03 has two colons and is skipped, while 12:34 has one and is kept. A
    // missing or empty duration counts zero colons and passes.
    return std::count(d.begin(), d.end(), ':') >= 2;
}

}  // namespace

bj::array Catalogue::get_trending_music() {
    TrendingMusic cached = _trending_music_cache.copy();
    double started = now();
    // A cached list is served only when it exists, is non-empty and is younger than 600 seconds,
    // checked on a copy of the cache.
    if (cached.items && !cached.items->empty() && started - cached.time < MUSIC_CACHE_SECONDS) return *cached.items;
    try {
        bj::array taken;
        std::unordered_set<std::string> ids;
        for (const char* query : {"Türkiye Trend Müzik", "Trend Müzik Türkiye", "En Çok Dinlenen Türkçe Şarkılar"}) {
            for (bj::value& v : search_youtube(query)) {
                const bj::object& item = v.as_object();
                std::string id(text(item.if_contains("id")));
                // Ids taken from an earlier query are skipped, so the three searches merge without
                // duplicates.
                if (id.empty() || hour_or_longer(item) || !ids.insert(id).second) continue;
                taken.push_back(std::move(v));
            }
            if (taken.size() >= MUSIC_ENOUGH) break;
        }
        // Only a non-empty result is cached. If every result was filtered out or a search threw,
        // the fallback search answers and nothing is cached.
        if (!taken.empty()) {
            if (taken.size() > MUSIC_LIMIT) taken.resize(MUSIC_LIMIT);
            auto items = std::make_shared<const bj::array>(taken);
            _trending_music_cache.set(TrendingMusic{started, items});
            return taken;
        }
    } catch (const std::exception& e) {
        log_debug(std::string("[Trending] ") + e.what());
    }
    return search_youtube(MUSIC_FALLBACK);
}

bj::array Catalogue::get_trending_videos() const {
    try {
        std::optional<bj::value> data = extract_yt_initial_data(fetch_youtube_html(web_url("/feed/trending")));
        if (!data) return search_youtube(VIDEOS_FALLBACK);
        bj::array items = parse_items_from_json(*data);
        // Both a page without initial data and one that yields no items fall back to a search.
        if (items.empty()) return search_youtube(VIDEOS_FALLBACK);
        if (items.size() > VIDEOS_LIMIT) items.resize(VIDEOS_LIMIT);
        return items;
    } catch (const std::exception& e) {
        log_debug(std::string("[Trending] ") + e.what());
        return search_youtube(VIDEOS_FALLBACK);
    }
}

}  // namespace kelvora::catalogue

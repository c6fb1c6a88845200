#pragma once
// The video catalogue: search, playlists, channels and trends read from the
// video site's pages; the signed-in user's library through the Data API; the
// personal feed. One Catalogue is built in main and shared by the HTTP threads.
#include "util/guarded.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvora {
class HttpsClient;
}

namespace kelvora::catalogue {

namespace bj = boost::json;

// The two outside services. Both throw on any failure; tests put fakes here.
struct Sources {
    // fetch_youtube_html: the page text of a URL on the video site.
    std::function<std::string(const std::string& url)> fetch_page;
    // The raw body of a Data API GET sent with the bearer token.
    std::function<std::string(const std::string& url, const std::string& token)> fetch_data_api;
};

// The real services over HTTP(S) through `client`.
Sources https_sources(std::shared_ptr<const HttpsClient> client);

struct CatalogueConfig {
    std::filesystem::path base_dir;  // oauth_config.json lives here
    Sources sources;
    std::function<double()> now;  // wall clock, seconds since the epoch
};

// The playlist id and the video id named by a playlist input; either may be empty.
std::pair<std::string, std::string> _extract_playlist_params(std::string_view input);

// The page URLs tried, in order, for a playlist id and an optional video id.
std::vector<std::string> playlist_attempts(const std::string& playlist_id, const std::string& video_id);

// Values of every member named `name`, depth first in document order; a match
// is not searched further.
std::vector<const bj::value*> find_all_keys(const bj::value& root, std::string_view name);

// Whether a channel URL given by a client may be fetched: only the video site's
// web host and hosts under its domains, so clients cannot aim the server at
// other addresses.
bool channel_url_allowed(const std::string& url);

class Catalogue {
public:
    explicit Catalogue(CatalogueConfig config);
    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;

    // Scraped listings. None of them throws for anything the site or the
    // network does; each fetches on the calling thread.
    bj::array search_youtube(std::string_view text) const;
    bj::object get_playlist_videos(std::string_view input) const;
    bj::object get_channel_data(std::string_view target) const;
    bj::array get_trending_music();  // takes _trending_music_cache briefly
    bj::array get_trending_videos() const;

    // The Data API answer for `path_and_query` under /youtube/v3/, or the error
    // record {"error": text}. Never throws for network or answer failures.
    bj::value fetch_google_api(std::string_view path_and_query, const std::string& token) const;

    // oauth_config.json: the stored value, or the default object.
    bj::value load_oauth_config() const;
    // Replaces the file whole; false on any failure.
    bool save_oauth_config(const bj::value& config);

    // The personal feed {"mixes", "items"}; takes _cache_foryou briefly.
    bj::object get_personalized_foryou(const std::string& token);

    double now() const { return config_.now(); }

private:
    std::string fetch_youtube_html(const std::string& url) const { return config_.sources.fetch_page(url); }

    struct TrendingMusic {
        double time = 0;                          // start of the last successful refresh
        std::shared_ptr<const bj::array> items;   // never changed once stored
    };
    struct FeedEntry {
        double expires_at = 0;
        std::shared_ptr<const bj::object> data;  // never changed once stored
    };

    const CatalogueConfig config_;

    // Shared by the HTTP threads. Each lookup and each store is one short
    // critical section; nothing is held while fetching. Two requests that miss
    // at once both compute, and the later store stays.
    Guarded<TrendingMusic> _trending_music_cache;
    // Keyed by the token's last 16 characters; entries are replaced, never removed.
    Guarded<std::unordered_map<std::string, FeedEntry>> _cache_foryou;

    // Serialises writers of oauth_config.json.
    std::mutex oauth_config_lock_;
};

}  // namespace kelvora::catalogue

// Search, playlists and mixes read from the video site's pages.
#include "catalogue/catalogue.hpp"
#include "catalogue/extract.hpp"
#include "catalogue/reader.hpp"
#include "catalogue/urls.hpp"
#include "util/log.hpp"
#include "util/query.hpp"
#include "util/text.hpp"

#include <cctype>

namespace kelvora::catalogue {

namespace {

// Search results are cut to 35 items and playlists to 100.
constexpr std::size_t SEARCH_LIMIT = 35;
constexpr std::size_t PLAYLIST_LIMIT = 100;
// Default titles; update_playlist_title lets a metadata title replace only these two.
constexpr std::string_view PLAIN_TITLE = "Oynatma Listesi";
constexpr std::string_view MIX_TITLE = "YouTube Mix";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

void truncate(bj::array& a, std::size_t n) {
    if (a.size() > n) a.resize(n);
}

// `count` code points of a UTF-8 text from code point `start`.
std::string code_points(std::string_view s, std::size_t start, std::size_t count) {
    // begin stays at s.size() when the text has fewer than `start` code points, which gives "".
    // Example: start 2, count 11 on "RDabcdefghijk" gives "abcdefghijk"; a shorter tail is taken
    // up to the end.
    std::size_t i = 0, cp = 0, begin = s.size();
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (cp == start) begin = i;
        if (cp == start + count) break;
        ++cp;
    }
    return begin >= s.size() ? std::string() : std::string(s.substr(begin, i - begin));
}

// The query of a URL as it is split for its parameters: after the first "?",
// before the first "#". nullopt when the URL cannot be read (a bracketed host
// left open or closed without its partner).
std::optional<std::string_view> url_query(std::string_view url) {
    std::size_t colon = url.find(':');
    std::size_t rest = 0;
    // A scheme is a letter followed by letters, digits, '+', '-' or '.' before the first colon;
    // only then does "//" after it start a host.
    if (colon != std::string_view::npos && colon > 0) {
        bool scheme = std::isalpha(static_cast<unsigned char>(url[0]));
        for (std::size_t i = 1; i < colon && scheme; ++i)
            scheme = std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' || url[i] == '.';
        if (scheme) rest = colon + 1;
    }
    if (url.substr(rest, 2) == "//") {
        std::string_view netloc = url.substr(rest + 2);
        netloc = netloc.substr(0, netloc.find_first_of("/?#"));
        if (contains(netloc, "[") != contains(netloc, "]")) return std::nullopt;
    }
    std::string_view body = url.substr(0, url.find('#'));
    std::size_t q = body.find('?');
    return q == std::string_view::npos ? std::string_view() : body.substr(q + 1);
}

// These prefixes choose the mix title and the attempt order that tries the watch page first.
bool is_mix_id(std::string_view id) { return id.starts_with("RD") || id.starts_with("UL") || id.starts_with("RL"); }

// Header titles first; the metadata title only replaces a default title.
void update_playlist_title(const bj::value& data, std::string& title) {
    if (const bj::object* header = object_at(get(&data, "header"))) {
        if (const bj::value* page = header->if_contains("pageHeaderRenderer")) {
            std::string_view t = text(get(page, "pageTitle"));
            if (!t.empty()) title = t;
        } else if (const bj::value* list = header->if_contains("playlistHeaderRenderer")) {
            std::string_view t = text(at(list, "title", "simpleText"));
            if (!t.empty()) title = t;
        }
    }
    std::string_view meta = text(at(&data, "metadata", "playlistMetadataRenderer", "title"));
    if (!meta.empty() && (title == PLAIN_TITLE || title == MIX_TITLE)) title = meta;
}

}  // namespace

std::pair<std::string, std::string> _extract_playlist_params(std::string_view input) {
    std::string text(trim(input));
    std::string playlist_id = text, video_id;
    bool url_like = contains(text, "://") || contains(text, "list=");
    for (const std::string& domain : video_domains()) url_like = url_like || contains(text, domain);
    // Plain text is taken whole (trimmed) as the playlist id.
    if (!url_like) return {playlist_id, video_id};

    std::string url;
    if (contains(text, "://")) {
        url = text;
    } else if (contains(text, "list=") && !contains(text, "/")) {
        url = web_url("/watch?") + text;
    } else {
        std::size_t start = text.find_first_not_of('/');
        url = "https://" + (start == std::string::npos ? std::string() : text.substr(start));
    }
    std::optional<std::string_view> query = url_query(url);
    // An unreadable URL, or one without a list parameter, keeps the trimmed input as the playlist
    // id.
    if (!query) return {playlist_id, video_id};
    QueryParams params(*query);
    if (const std::string* list = params.get("list")) playlist_id = trim(*list);
    if (const std::string* v = params.get("v")) video_id = trim(*v);
    return {playlist_id, video_id};
}

std::vector<std::string> playlist_attempts(const std::string& playlist_id, const std::string& video_id) {
    std::vector<std::string> urls;
    std::string list = encode(playlist_id);
    std::string playlist_page = web_url("/playlist?list=" + list);
    if (is_mix_id(playlist_id)) {
        std::string seed = video_id;
        // Only "RD" ids of at least 13 code points that lack the three excluded prefixes carry a
        // video id at code points 2 to 12.
        bool seeded_id = playlist_id.starts_with("RD") && code_point_count(playlist_id) >= 13 &&
                         !playlist_id.starts_with("RDCLAK") && !playlist_id.starts_with("RDMM") &&
                         !playlist_id.starts_with("RDAMVM");
        if (seed.empty() && seeded_id) seed = code_points(playlist_id, 2, 11);
        if (!seed.empty()) urls.push_back(web_url("/watch?v=" + encode(seed) + "&list=" + list + "&start_radio=1"));
        urls.push_back(playlist_page);
    } else {
        urls.push_back(playlist_page);
        if (!video_id.empty()) urls.push_back(web_url("/watch?v=" + encode(video_id) + "&list=" + list));
    }
    // The first URL is tried again at the end. Example: "RDabcdefghijkX" with no video gives
    // watch?v=abcdefghijk, then the playlist page, then the watch URL again; a plain id with no
    // video gives the playlist page twice.
    urls.push_back(urls.front());
    return urls;
}

std::vector<const bj::value*> find_all_keys(const bj::value& root, std::string_view name) {
    std::vector<const bj::value*> found;
    // Each entry is a value to search, or (matched) a value to collect; members
    // go on in reverse so that they come off in document order.
    std::vector<std::pair<const bj::value*, bool>> stack{{&root, false}};
    while (!stack.empty()) {
        auto [v, matched] = stack.back();
        stack.pop_back();
        if (matched) {
            found.push_back(v);
        } else if (const bj::object* o = v->if_object()) {
            // A member whose key matches is collected and not searched further, so the same key
            // nested inside a match is not found.
            for (auto it = o->rbegin(); it != o->rend(); ++it) stack.emplace_back(&it->value(), it->key() == name);
        } else if (const bj::array* a = v->if_array()) {
            for (auto it = a->rbegin(); it != a->rend(); ++it) stack.emplace_back(&*it, false);
        }
    }
    return found;
}

bj::array Catalogue::search_youtube(std::string_view text) const {
    // Text holding "list=" is tried as a playlist first and falls through to a search when that
    // yields no items; both reply shapes of get_playlist_videos contain "items".
    if (contains(text, "list=")) {
        bj::object playlist = get_playlist_videos(text);
        bj::array& items = playlist["items"].as_array();
        if (!items.empty()) return std::move(items);
    }
    try {
        std::optional<bj::value> data = extract_yt_initial_data(fetch_youtube_html(web_url("/results?search_query=" + encode(text))));
        if (!data) return {};
        bj::array items = parse_items_from_json(*data);
        truncate(items, SEARCH_LIMIT);
        return items;
    } catch (const std::exception& e) {
        log_debug(std::string("[Search] ") + e.what());
        return {};
    }
}

bj::object Catalogue::get_playlist_videos(std::string_view input) const {
    try {
        auto [playlist_id, video_id] = _extract_playlist_params(input);
        if (playlist_id.empty()) return {{"title", PLAIN_TITLE}, {"id", ""}, {"items", bj::array()}};
        std::string title(is_mix_id(playlist_id) ? MIX_TITLE : PLAIN_TITLE);
        bj::array items;
        for (const std::string& url : playlist_attempts(playlist_id, video_id)) {
            // A failing attempt is logged and the next URL is tried.
            try {
                std::optional<bj::value> data = extract_yt_initial_data(fetch_youtube_html(url));
                if (!data) continue;
                update_playlist_title(*data, title);
                // Each attempt replaces the items, so the loop ends with the first non-empty list
                // or with the last attempt's empty one.
                items = parse_items_from_json(*data);
                if (!items.empty()) break;
            } catch (const std::exception& e) {
                log_debug(std::string("[Playlist] ") + e.what());
            }
        }
        truncate(items, PLAYLIST_LIMIT);
        return {{"title", title}, {"id", playlist_id}, {"items", std::move(items)}};
    } catch (const std::exception& e) {
        log_debug(std::string("[Playlist] ") + e.what());
        return {{"title", "Hata"}, {"items", bj::array()}};
    }
}

}  // namespace kelvora::catalogue

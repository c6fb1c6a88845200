// A channel's page: title, picture, playlists and latest videos.
#include "build_config.hpp"
#include "catalogue/catalogue.hpp"
#include "catalogue/extract.hpp"
#include "catalogue/reader.hpp"
#include "catalogue/urls.hpp"
#include "util/https_client.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <cctype>

namespace kelvora::catalogue {

namespace {

// The most videos returned for a channel; extra items from the videos page are cut off.
constexpr std::size_t CHANNEL_VIDEOS_LIMIT = 30;
// The message returned both for a refused URL and for a main page without page data.
constexpr const char* NOT_FOUND = "Kanal bulunamadı veya bağlantı kurulamadı.";

// The failure record {"success": false, "error": text}.
bj::object failure(std::string_view error) { return {{"success", false}, {"error", error}}; }

// The first picture of a path read all or nothing; throws when any step fails.
std::string_view first_source_url(const bj::value* sources) {
    // must throws at the first missing step, so a partial path never yields a URL; callers catch
    // and fall back.
    const bj::value& first = must(first_of(&must(sources)));
    return text(&must(get(&first, "url")));
}

// Tries the page-header view-model path first, then the older avatar thumbnails, swallowing each
// failure. Empty text means neither gave a URL, and get_channel_data then uses the default avatar.
std::string channel_avatar(const bj::value* header) {
    try {
        return std::string(first_source_url(at(header, "content", "pageHeaderViewModel", "image", "decoratedAvatarViewModel",
                                                "avatar", "avatarViewModel", "image", "sources")));
    } catch (const std::exception&) {
    }
    try {
        return std::string(first_source_url(at(header, "avatar", "thumbnails")));
    } catch (const std::exception&) {
    }
    return {};
}

// Playlist lockups of the channel's playlists page, in page order; a failure
// ends the list where it happened.
bj::array channel_playlists(const bj::value& data) {
    bj::array out;
    try {
        // Only lockups with both an id and a title are kept. A missing thumbnail alone leaves an
        // empty thumbnail rather than dropping the playlist.
        for (const bj::value* lockup : find_all_keys(data, "lockupViewModel")) {
            std::string_view id = text(get(lockup, "contentId"));
            std::string_view title = text(at(lockup, "metadata", "lockupMetadataViewModel", "title", "content"));
            std::string thumbnail;
            try {
                thumbnail = first_source_url(at(lockup, "contentImage", "collectionThumbnailViewModel", "primaryThumbnail",
                                                "thumbnailViewModel", "image", "sources"));
            } catch (const std::exception&) {
            }
            if (!id.empty() && !title.empty()) out.push_back(bj::object{{"id", id}, {"title", title}, {"thumbnail", thumbnail}});
        }
    } catch (const std::exception& e) {
        log_debug(std::string("[Channel] playlists: ") + e.what());
    }
    return out;
}

// The header that carries the channel's title and picture; nullptr for none.
const bj::value* channel_header(const bj::value& data) {
    // pageHeaderRenderer is preferred; c4TabbedHeaderRenderer is the fallback.
    const bj::value* header = get(&data, "header");
    const bj::value* page = get(header, "pageHeaderRenderer");
    if (json::is_given(page)) return page;
    const bj::value* tabbed = get(header, "c4TabbedHeaderRenderer");
    return json::is_given(tabbed) ? tabbed : nullptr;
}

std::string base_url_of(const std::string& target) {
    if (!target.starts_with("http")) return web_url("/" + target);
    std::string base = target.substr(0, target.find('?'));
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace

// The host must equal the web origin's host, or equal a video domain (lowercased), or end with "."
// plus that domain. So "m.d.com" matches "d.com", but "xd.com" does not.
bool channel_url_allowed(const std::string& url) {
    std::optional<std::string> host = url_host(url);
    if (!host) return false;
    if (*host == url_host(build::video_web_origin)) return true;
    for (const std::string& domain : video_domains()) {
        std::string d = domain;
        for (char& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (*host == d || (host->size() > d.size() && host->ends_with("." + d))) return true;
    }
    return false;
}

bj::object Catalogue::get_channel_data(std::string_view raw_target) const {
    try {
        // A bare name is treated as a handle, so "artist" becomes "@artist".
        std::string target(trim(raw_target));
        if (!target.starts_with("http") && !target.starts_with("@")) target = "@" + target;
        std::string base = base_url_of(target);
        // Full URLs come from clients: only the video site is ever fetched.
        if (target.starts_with("http") && !channel_url_allowed(base)) return failure(NOT_FOUND);

        // Only the main page is required; no page data there means failure. The playlists and
        // videos pages below are optional.
        std::optional<bj::value> data = extract_yt_initial_data(fetch_youtube_html(base));
        if (!data) return failure(NOT_FOUND);
        const bj::value* header = channel_header(*data);
        // Title from pageTitle, else from the older header's title.simpleText.
        std::string title(first_text(text(get(header, "pageTitle")), [&] { return text(at(header, "title", "simpleText")); }));
        std::string avatar = channel_avatar(header);

        bj::array playlists;
        // Each optional page has its own try, so a failure there is logged and leaves that list
        // empty while the rest still returns.
        try {
            if (auto page = extract_yt_initial_data(fetch_youtube_html(base + "/playlists"))) playlists = channel_playlists(*page);
        } catch (const std::exception& e) {
            log_debug(std::string("[Channel] playlists: ") + e.what());
        }
        bj::array videos;
        try {
            if (auto page = extract_yt_initial_data(fetch_youtube_html(base + "/videos"))) {
                videos = parse_items_from_json(*page);
                if (videos.size() > CHANNEL_VIDEOS_LIMIT) videos.resize(CHANNEL_VIDEOS_LIMIT);
                for (bj::value& v : videos) {
                    // make_item always sets "channel" to a string. Items with an empty channel or
                    // the generic "YouTube" take the channel's title.
                    bj::string& channel = v.as_object()["channel"].as_string();
                    if (channel.empty() || channel == "YouTube") channel = title;
                }
            }
        } catch (const std::exception& e) {
            log_debug(std::string("[Channel] videos: ") + e.what());
            // Cleared so a failure partway through the rewrite never returns a half-changed list.
            videos.clear();
        }
        // An empty title falls back to the target, and an empty avatar to the default URL. The
        // handle is set only when the target is a handle.
        bj::object channel{{"title", title.empty() ? target : title},
                           {"handle", target.starts_with("@") ? target : std::string()},
                           {"avatar", avatar.empty() ? default_avatar_url() : avatar},
                           {"url", base}};
        return {{"success", true}, {"channel", std::move(channel)}, {"playlists", std::move(playlists)}, {"videos", std::move(videos)}};
    } catch (const std::exception& e) {
        // Anything else that throws becomes a failure carrying the exception's text.
        return failure(e.what());
    }
}

}  // namespace kelvora::catalogue

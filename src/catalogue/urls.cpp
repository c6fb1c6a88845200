/*
 * Builds video-site URLs and domain lists from compile-time build settings.
 */
#include "catalogue/urls.hpp"

#include "build_config.hpp"
#include "util/query.hpp"

namespace kelvora::catalogue {

std::string web_url(std::string_view path_and_query) {
    std::string url = build::video_web_origin;
    url += path_and_query;
    return url;
}

// Slash is passed as the extra character to leave unescaped.
std::string encode(std::string_view value) { return percent_encode(value, "/"); }

std::vector<std::string> video_domains() {
    std::vector<std::string> out;
    std::string_view all = build::video_domains;
    // Splits the semicolon-separated setting and skips empty pieces: "a;;b;" gives a and b, and an
    // empty setting gives an empty list.
    while (!all.empty()) {
        std::size_t end = all.find(';');
        std::string_view one = all.substr(0, end);
        if (!one.empty()) out.emplace_back(one);
        if (end == std::string_view::npos) break;
        all.remove_prefix(end + 1);
    }
    return out;
}

std::string default_avatar_url() {
    return std::string("https://") + build::video_static_image_host + "/youtube/img/creator/avatar/default_avatar.jpg";
}

}  // namespace kelvora::catalogue

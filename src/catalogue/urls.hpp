#pragma once
// URLs on the video site, built from the build settings.
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::catalogue {

// The web origin followed by `path_and_query`.
std::string web_url(std::string_view path_and_query);

// A value as page URLs carry it: UTF-8 bytes, letters, digits and "_.-~/"
// as they are, every other byte as %XX (upper case).
std::string encode(std::string_view value);

// The domain names that mark a playlist input as a URL.
std::vector<std::string> video_domains();

// The default channel picture on the static-image host.
std::string default_avatar_url();

}  // namespace kelvora::catalogue

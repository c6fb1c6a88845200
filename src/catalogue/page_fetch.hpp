#pragma once
// How the catalogue reads the video site: a desktop browser with a Turkish
// locale whose cookie-consent question is already answered.
#include "util/https_client.hpp"

#include <string>
#include <string_view>

namespace kelvora::catalogue {

// The three request headers of every page fetch, in the order sent.
HeaderList page_headers();

// GET of `url` with page_headers(), redirects followed, 10-second time-outs; the
// body decoded as UTF-8 with invalid sequences dropped. Throws HttpsError.
std::string fetch_youtube_html(const HttpsClient& client, const std::string& url);

// The three request headers of every Data API call.
HeaderList data_api_headers(const std::string& token);

}  // namespace kelvora::catalogue

/*
 * Builds the request headers for page fetches and Data API calls, and fetches pages as valid
 * UTF-8. Page requests send a desktop browser agent, a Turkish-first language list and a cookie
 * whose SOCS value is build::consent_state. Data API calls send the bearer token.
 */
#include "catalogue/page_fetch.hpp"

#include "build_config.hpp"
#include "util/text.hpp"

namespace kelvora::catalogue {

namespace {

constexpr const char* BROWSER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
constexpr const char* DATA_API_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

}  // namespace

HeaderList page_headers() {
    return {
        {"User-Agent", BROWSER_AGENT},
        {"Accept-Language", "tr-TR,tr;q=0.9,en-US;q=0.8,en;q=0.7"},
        {"Cookie", std::string("XQOFKEA=NYH+gp.78834447-50-g4.hd+TN+326; SOCS=") + build::consent_state},
    };
}

// The token is put after "Bearer " unchanged; an empty token still produces the header.
HeaderList data_api_headers(const std::string& token) {
    return {
        {"Authorization", "Bearer " + token},
        {"Accept", "application/json"},
        {"User-Agent", DATA_API_AGENT},
    };
}

std::string fetch_youtube_html(const HttpsClient& client, const std::string& url) {
    std::string body = client.get(url, page_headers());
    // Pages are nearly always valid; only a broken one pays for the copy.
    return is_valid_utf8(body) ? body : drop_invalid_utf8(body);
}

}  // namespace kelvora::catalogue

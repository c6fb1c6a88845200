/*
 * Builds the real outside services over one shared HTTPS client and implements the Catalogue
 * members that talk to the Data API and keep oauth_config.json. fetch_google_api turns both
 * network failures and non-JSON answers into an {"error": text} object instead of throwing. The
 * OAuth config is read without a lock; writes are serialised by oauth_config_lock_ and replace the
 * file through an atomic write.
 */
#include "catalogue/catalogue.hpp"

#include "build_config.hpp"
#include "catalogue/page_fetch.hpp"
#include "util/atomic_file.hpp"
#include "util/https_client.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

#include <fstream>
#include <sstream>

namespace kelvora::catalogue {

namespace {

constexpr const char* CONFIG_FILE = "oauth_config.json";

// Empty client_id with auto_connect on. It is returned when the file is missing or its text is not
// valid JSON.
bj::object default_oauth_config() { return {{"client_id", ""}, {"auto_connect", true}}; }

}  // namespace

Sources https_sources(std::shared_ptr<const HttpsClient> client) {
    Sources s;
    // Each lambda holds its own copy of the shared_ptr, so the client lives as long as any copy of
    // these Sources.
    s.fetch_page = [client](const std::string& url) { return fetch_youtube_html(*client, url); };
    s.fetch_data_api = [client](const std::string& url, const std::string& token) {
        return client->get(url, data_api_headers(token));
    };
    return s;
}

Catalogue::Catalogue(CatalogueConfig config) : config_(std::move(config)) {}

bj::value Catalogue::fetch_google_api(std::string_view path_and_query, const std::string& token) const {
    std::string url = std::string(build::data_api_origin) + "/youtube/v3/";
    url += path_and_query;
    try {
        // A body that is not JSON becomes an error object; throws from the fetch are caught below.
        std::optional<bj::value> answer = json::parse(config_.sources.fetch_data_api(url, token));
        if (!answer) return bj::object{{"error", "the answer is not valid JSON"}};
        return std::move(*answer);
    } catch (const std::exception& e) {
        // The description never reaches a reply; the token is not in it.
        return bj::object{{"error", e.what()}};
    }
}

bj::value Catalogue::load_oauth_config() const {
    std::ifstream in(config_.base_dir / CONFIG_FILE, std::ios::binary);
    if (!in) return default_oauth_config();
    std::ostringstream text;
    text << in.rdbuf();
    std::optional<bj::value> stored = json::parse(text.str());
    // A stored value that parses is returned as it is, even when it is not an object.
    return stored ? std::move(*stored) : bj::value(default_oauth_config());
}

bool Catalogue::save_oauth_config(const bj::value& config) {
    try {
        // The text is serialised before the lock is taken, so the lock covers only the file write.
        std::string text = json::to_file_text(config);
        std::lock_guard lock(oauth_config_lock_);
        write_file_atomically(config_.base_dir / CONFIG_FILE, text);
        return true;
    } catch (const std::exception& e) {
        log_debug(std::string("[OAuth] save failed: ") + e.what());
        return false;
    }
}

}  // namespace kelvora::catalogue

/*
 * Binds the catalogue's HTTP endpoints to Catalogue calls: each handler reads query parameters or
 * the body, calls one Catalogue method and wraps the result with http::json_reply. Handlers are
 * free functions that take the Catalogue by reference, and register_catalogue_routes adapts them
 * into request-only callables that capture it, so the Catalogue must outlive the route table. The
 * account endpoints pass a token taken from the request to fetch_google_api and reshape its answer
 * with helpers.
 */
#include "catalogue/routes.hpp"

#include "catalogue/catalogue.hpp"
#include "catalogue/library.hpp"
#include "catalogue/reader.hpp"
#include "catalogue/urls.hpp"
#include "http/route_table.hpp"
#include "util/json.hpp"

#include <stdexcept>

namespace kelvora::catalogue {

namespace {

using http::Reply;
using http::Request;

// The two-argument catalogue::token_of chooses between the token query parameter and the
// Authorization header.
std::string token_of(const Request& req) { return catalogue::token_of(req.params.get("token"), req.header("Authorization")); }

Reply search(Catalogue& c, const Request& req) {
    const std::string* q = req.params.get("q");
    // A missing q yields an empty results array and no search is run.
    return http::json_reply(bj::object{{"results", q ? c.search_youtube(*q) : bj::array()}});
}

Reply playlist(Catalogue& c, const Request& req) {
    const std::string* url = req.params.get("url");
    // With no url the reply still has the title and items members, empty, instead of failing.
    if (!url) return http::json_reply(bj::object{{"title", ""}, {"items", bj::array()}});
    return http::json_reply(c.get_playlist_videos(*url));
}

Reply trending(Catalogue& c, const Request& req) {
    // Any mode other than exactly video, a missing one included, serves music.
    bool videos = req.params.get_or("mode", "music") == "video";
    return http::json_reply(bj::object{{"results", videos ? c.get_trending_videos() : c.get_trending_music()}});
}

Reply channel(Catalogue& c, const Request& req) {
    const std::string* target = req.params.get("handle");
    // handle takes precedence over url; with neither, a success=false object is returned and
    // get_channel_data is not called.
    if (!target) target = req.params.get("url");
    if (!target) return http::json_reply(bj::object{{"success", false}, {"error", "Kullanıcı adı belirtilmedi"}});
    return http::json_reply(c.get_channel_data(*target));
}

Reply post_oauth_config(Catalogue& c, const Request& req) {
    std::optional<bj::value> config = json::parse(req.body);
    if (!config) throw std::invalid_argument("OAuth settings are not JSON");
    c.save_oauth_config(*config);
    return http::json_reply(bj::object{{"status", "saved"}, {"config", std::move(*config)}});
}

Reply me(Catalogue& c, const Request& req) {
    std::string token = token_of(req);
    // Without a token the reply has status 400, while a failed lookup below returns success=false
    // with json_reply's default status.
    if (token.empty()) return http::json_reply(bj::object{{"success", false}, {"error", "Token bulunamadı"}}, 400);
    std::optional<bj::object> user =
        channel_user(c.fetch_google_api("channels?part=snippet,contentDetails,statistics&mine=true", token));
    // When channel_user yields nothing the reply still carries a user member, as an empty object.
    if (!user) return http::json_reply(bj::object{{"success", false}, {"user", bj::object()}});
    return http::json_reply(bj::object{{"success", true}, {"user", std::move(*user)}});
}

Reply playlists(Catalogue& c, const Request& req) {
    // No empty-token check here: the token, possibly empty, goes straight to fetch_google_api, and
    // maxResults=50 limits the request to 50 playlists.
    bj::value answer = c.fetch_google_api("playlists?part=snippet,contentDetails&mine=true&maxResults=50", token_of(req));
    return http::json_reply(bj::object{{"playlists", playlists_of(answer)}});
}

Reply playlist_items(Catalogue& c, const Request& req) {
    const std::string* id = req.params.get("playlist_id");
    if (!id) id = req.params.get("id");
    std::string playlist_id = id ? *id : std::string();
    // Mix playlists skip the API: their items come from a search built by mix_search_text, minus
    // results whose lowercased title has a shorts tag. An empty id that is not a mix reaches the
    // API with an empty playlistId.
    if (is_mix_playlist(playlist_id)) {
        bj::array kept;
        for (bj::value& item : c.search_youtube(mix_search_text(playlist_id))) {
            if (!has_shorts_tag(unicode_lower(text(item.as_object().if_contains("title"))))) kept.push_back(std::move(item));
        }
        return http::json_reply(bj::object{{"items", std::move(kept)}});
    }
    // The id is percent-encoded before it is joined into the query.
    bj::value answer = c.fetch_google_api(
        "playlistItems?part=snippet,contentDetails&playlistId=" + encode(playlist_id) + "&maxResults=50", token_of(req));
    return http::json_reply(bj::object{{"items", playlist_items_of(answer)}});
}

Reply liked(Catalogue& c, const Request& req) {
    bj::value answer = c.fetch_google_api("videos?part=snippet,contentDetails&myRating=like&maxResults=50", token_of(req));
    return http::json_reply(bj::object{{"items", liked_items_of(answer)}});
}

}  // namespace

void register_catalogue_routes(http::RouteTable& routes, Catalogue& c) {
    auto bind = [&c](Reply (*handler)(Catalogue&, const Request&)) {
        return [&c, handler](const Request& req) { return handler(c, req); };
    };
    routes.get("/api/search", bind(&search));
    routes.get("/api/playlist", bind(&playlist));
    routes.get("/api/trending", bind(&trending));
    routes.get("/api/channel", bind(&channel));
    routes.get("/api/oauth/config", [&c](const Request&) { return http::json_reply(c.load_oauth_config()); });
    routes.post("/api/oauth/config", bind(&post_oauth_config));
    routes.get("/api/youtube/foryou", [&c](const Request& req) { return http::json_reply(c.get_personalized_foryou(token_of(req))); });
    routes.get("/api/youtube/me", bind(&me));
    routes.get("/api/youtube/playlists", bind(&playlists));
    routes.get("/api/youtube/playlist_items", bind(&playlist_items));
    routes.get("/api/youtube/liked", bind(&liked));
}

}  // namespace kelvora::catalogue

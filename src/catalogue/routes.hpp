#pragma once
// Route registration of the video catalogue.
namespace kelvora::http {
class RouteTable;
}

namespace kelvora::catalogue {

class Catalogue;

// GET /api/search, /api/playlist, /api/trending, /api/channel,
// /api/oauth/config (and POST), /api/youtube/foryou, /api/youtube/me,
// /api/youtube/playlists, /api/youtube/playlist_items, /api/youtube/liked.
void register_catalogue_routes(http::RouteTable& routes, Catalogue& catalogue);

}  // namespace kelvora::catalogue

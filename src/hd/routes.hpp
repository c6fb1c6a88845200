#pragma once
// GET /api/resolve_hd, GET and HEAD /api/hd_video.
#include "http/message.hpp"

#include <cstdint>
#include <string_view>

namespace kelvora {
class App;
namespace http { class RouteTable; }
}  // namespace kelvora

namespace kelvora::hd {

class HdRegistry;

// Both must outlive the route table.
void register_hd_routes(http::RouteTable& routes, App& app, HdRegistry& registry);

// The bytes to send of a file of `size` bytes for a Range header value ("" when
// the request has none). Never refuses: a readable range is clamped into the
// file, anything else means the whole file with status 200.
struct ByteRange {
    std::int64_t start = 0;
    std::int64_t end = -1;  // inclusive
    bool partial = false;   // status 206 with Content-Range
    std::int64_t length() const { return end - start + 1; }
};
ByteRange parse_byte_range(std::string_view header, std::int64_t size);

// _serve_hd_video: the reply for GET (file streamed by the frame in 64 KiB
// reads) or HEAD (the same head, no body).
http::Reply serve_hd_video(App& app, HdRegistry& registry, const http::Request& request, bool head_only = false);

// The reply of /api/resolve_hd.
http::Reply resolve_hd(App& app, HdRegistry& registry, const http::Request& request);

}  // namespace kelvora::hd

#pragma once
// The request frame: method dispatch, the index step with its cloud-mode
// redirect, static files of the phone app, and the error replies.
#include "http/route_table.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kelvora::http {

struct FrameConfig {
    std::filesystem::path base_dir;  // public/ and the fallback index.html live here
    // The cloud pairing link while the server is in cloud mode, nullopt in local
    // mode. Called for every GET of "/" and "/index.html".
    std::function<std::optional<std::string>()> cloud_redirect;
};

class Frame {
public:
    Frame(RouteTable routes, FrameConfig config);

    // The reply for one parsed request. Never throws for a handler failure:
    // GET/POST failures become the 500 reply; a HEAD failure gives nullopt,
    // meaning "send nothing further and close".
    std::optional<Reply> respond(const Request& request) const;

    const RouteTable& routes() const { return routes_; }

private:
    Reply get(const Request& request) const;
    std::optional<Reply> index(const Request& request) const;
    Reply static_file(const std::string& path) const;

    RouteTable routes_;
    FrameConfig config_;
    std::filesystem::path public_dir_;
};

// Content-Type by the end of the file path, case-sensitive.
std::string_view static_content_type(std::string_view path);

}  // namespace kelvora::http

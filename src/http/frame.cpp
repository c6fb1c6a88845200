/*
 * Answers one parsed request without touching the connection. respond dispatches by method; GET
 * tries a registered route, then the index step, then a file under base_dir/public. Exceptions
 * from handlers and file reads are caught in respond and logged, becoming a 500 for GET and POST
 * or nullopt for HEAD. public_dir_ is computed once in the constructor. Every static path is
 * normalised and checked against it segment by segment before it is read.
 */
#include "http/frame.hpp"

#include "platform/platform.hpp"
#include "util/log.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace kelvora::http {

namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    // The size check comes first so the subtraction cannot wrap when the suffix is longer than the
    // string.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string read_whole_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // An open failure throws, which respond turns into the 500 reply for a GET.
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + p.string());
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + p.string());
    return data;
}

// No status is set, so file replies go out as 200.
Reply file_reply(std::string_view content_type, std::string body) {
    Reply r;
    r.header("Content-Type", std::string(content_type));
    r.header("Content-Length", std::to_string(body.size()));
    r.header("Connection", "keep-alive");
    add_cors_headers(r);
    r.body = std::move(body);
    return r;
}

// Inside when the longest common path of the two, segment by segment, is the
// public folder itself.
bool is_inside(const fs::path& folder, const fs::path& target) {
    auto f = folder.begin(), t = target.begin();
    for (; f != folder.end(); ++f, ++t) {
        // Comparing whole segments keeps a sibling such as "public2/x" from counting as inside
        // "public", as a string-prefix test would allow.
        if (t == target.end() || *f != *t) return false;
    }
    return true;
}

}  // namespace

std::string_view static_content_type(std::string_view path) {
    // A name like "app.JS" has no match and is sent as application/octet-stream.
    if (ends_with(path, ".html")) return "text/html; charset=utf-8";
    if (ends_with(path, ".css")) return "text/css";
    if (ends_with(path, ".js")) return "application/javascript";
    if (ends_with(path, ".png")) return "image/png";
    if (ends_with(path, ".jpg") || ends_with(path, ".jpeg")) return "image/jpeg";
    if (ends_with(path, ".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

Frame::Frame(RouteTable routes, FrameConfig config)
    : routes_(std::move(routes)), config_(std::move(config)),
      public_dir_(fs::absolute(config_.base_dir / "public").lexically_normal()) {
    // A trailing separator would add an empty last segment to every comparison.
    if (!public_dir_.has_filename()) public_dir_ = public_dir_.parent_path();
}

std::optional<Reply> Frame::respond(const Request& req) const {
    // A preflight gets an empty reply with the CORS headers and no route lookup.
    if (req.method == "OPTIONS") {
        Reply r;
        r.header("Content-Length", "0");
        r.header("Connection", "keep-alive");
        add_cors_headers(r);
        return r;
    }
    if (req.method == "HEAD") {
        if (const Handler* h = routes_.find("HEAD", req.path)) {
            try {
                return (*h)(req);
            } catch (const std::exception& e) {
                log_debug(std::string("[HEAD Error] ") + e.what());
                return std::nullopt;
            }
        }
        // A HEAD to a path without a HEAD route still gets 200, with no body and no CORS headers.
        return plain_reply(200);
    }
    if (req.method == "GET") {
        try {
            return get(req);
        } catch (const std::exception& e) {
            log_debug(std::string("[GET Error] ") + e.what());
            return error_500();
        }
    }
    if (req.method == "POST") {
        const Handler* h = routes_.find("POST", req.path);
        if (!h) return plain_reply(404);
        try {
            return (*h)(req);
        } catch (const std::exception& e) {
            log_debug(std::string("[POST Error] ") + e.what());
            return error_500();
        }
    }
    // Any other method, such as PUT, gets 501.
    return plain_reply(501, "501 Not Implemented");
}

Reply Frame::get(const Request& req) const {
    if (const Handler* h = routes_.find("GET", req.path)) return (*h)(req);
    if (req.path == "/" || req.path == "/index.html") {
        // When no index.html exists, index returns nullopt and the request falls through to
        // static_file, which for "/" ends in 404.
        if (auto r = index(req)) return std::move(*r);
    }
    return static_file(req.path);
}

std::optional<Reply> Frame::index(const Request&) const {
    if (config_.cloud_redirect) {
        // The callback is consulted on every such GET, so the reply follows the current mode.
        if (auto link = config_.cloud_redirect()) {
            Reply r;
            r.status = 302;
            r.header("Location", *link);
            r.header("Content-Length", "0");
            return r;
        }
    }
    // public/index.html is preferred over the one in base_dir.
    for (const fs::path& p : {public_dir_ / "index.html", config_.base_dir / "index.html"}) {
        std::error_code ec;
        if (fs::exists(p, ec)) return file_reply("text/html; charset=utf-8", read_whole_file(p));
    }
    return std::nullopt;
}

Reply Frame::static_file(const std::string& path) const {
    std::string_view rel = path;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    // Normalising folds ".." before the check, so "/../secret" becomes base_dir/secret and is
    // refused with 403.
    fs::path target = (public_dir_ / fs::path(rel)).lexically_normal();
    // A trailing slash, as in "/css/", leaves an empty last segment; dropping it lets the inside
    // check and the file test see the folder itself.
    if (!target.has_filename() && target != public_dir_) target = target.parent_path();
    if (!is_inside(public_dir_, target)) return plain_reply(403, "403 Forbidden");
    std::error_code ec;
    if (!fs::is_regular_file(target, ec)) return plain_reply(404, "404 Not Found");
    return file_reply(static_content_type(target.native()), read_whole_file(target));
}

}  // namespace kelvora::http

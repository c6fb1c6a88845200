#pragma once
// The request a route handler receives and the reply it returns. Handlers do no
// I/O on the connection: the frame writes the reply, so routing and handlers are
// testable without sockets.
#include "util/query.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;          // "GET", "POST", "HEAD", "OPTIONS"
    std::string target;          // as sent
    std::string path;            // path part of the target, not decoded
    std::string query;           // raw query text, "" when none
    QueryParams params;          // parsed from `query`
    Headers headers;             // in order received
    std::string body;            // by Content-Length
    std::string client_address;  // peer address as text ("127.0.0.1", "::1")

    // First value of a request header (case-insensitive name), "" when absent.
    std::string_view header(std::string_view name) const;
};

// A body streamed from a file in pieces (the HD stream); `length` bytes from `offset`.
struct FileBody {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Status, headers in the exact order written, and the body. `headers` carries
// everything, Content-Length included: the frame adds nothing.
struct Reply {
    unsigned status = 200;
    Headers headers;
    std::string body;
    std::optional<FileBody> file;  // when set, replaces `body`
    bool close = false;            // close the connection after this reply

    Reply& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

// The CORS headers: Allow-Origin "*", Allow-Methods, Allow-Headers.
void add_cors_headers(Reply& reply);

// send_json: Content-Type, Content-Length, Connection keep-alive, CORS, the body.
Reply json_reply(const boost::json::value& data, unsigned status = 200);
// Same, for a body already in wire form.
Reply json_text_reply(std::string body, unsigned status = 200);

// The 500 reply of a failing handler: Content-Length 0, Connection keep-alive.
Reply error_500();

// A reply with only Content-Length (the body's) and Connection keep-alive.
Reply plain_reply(unsigned status, std::string body = {});

// The status line's reason phrase ("OK", "Not Found", ...).
std::string_view reason_phrase(unsigned status);

// Serialises status line, headers and the in-memory body into one buffer.
std::string serialize_head(const Reply& reply);

}  // namespace kelvora::http

/*
 * Reads request headers and builds replies as plain values; serialize_head turns a Reply's status
 * and headers into HTTP/1.1 wire text. Each reply builder writes its own Content-Length from the
 * body it was given, plus Connection keep-alive.
 */
#include "http/message.hpp"

#include "util/json.hpp"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cctype>

namespace kelvora::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast to unsigned char avoids undefined behaviour of tolower on negative char
               // values.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string_view Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    // An absent header and a header sent with an empty value both return "".
    return {};
}

void add_cors_headers(Reply& r) {
    r.header("Access-Control-Allow-Origin", "*");
    r.header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    r.header("Access-Control-Allow-Headers", "Content-Type");
}

Reply json_text_reply(std::string body, unsigned status) {
    Reply r;
    r.status = status;
    // Six is the number of headers added below: three of its own plus three CORS headers.
    r.headers.reserve(6);
    r.header("Content-Type", "application/json; charset=utf-8");
    r.header("Content-Length", std::to_string(body.size()));
    r.header("Connection", "keep-alive");
    add_cors_headers(r);
    r.body = std::move(body);
    return r;
}

Reply json_reply(const boost::json::value& data, unsigned status) {
    return json_text_reply(json::to_wire(data), status);
}

// No Content-Type and no CORS headers are added.
Reply plain_reply(unsigned status, std::string body) {
    Reply r;
    r.status = status;
    r.header("Content-Length", std::to_string(body.size()));
    r.header("Connection", "keep-alive");
    r.body = std::move(body);
    return r;
}

Reply error_500() { return plain_reply(500); }

std::string_view reason_phrase(unsigned status) {
    auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return {text.data(), text.size()};
}

std::string serialize_head(const Reply& r) {
    std::string out;
    std::size_t size = 32 + r.body.size();
    // The extra four bytes per header cover ": " and "\r\n", so the string is allocated once.
    for (const auto& [k, v] : r.headers) size += k.size() + v.size() + 4;
    out.reserve(size);
    out += "HTTP/1.1 ";
    out += std::to_string(r.status);
    out += ' ';
    out += reason_phrase(r.status);
    out += "\r\n";
    for (const auto& [k, v] : r.headers) {
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    // The blank line ends the head; this function appends no body.
    out += "\r\n";
    return out;
}

}  // namespace kelvora::http

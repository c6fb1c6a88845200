/*
 * Accepts TCP connections on the calling thread and gives each one to a detached thread running
 * RemoteRequestHandler. That handler reads requests with Beast through TimedStream, so every
 * socket wait is bounded by socket_timeout. Each request is parsed under the head and body limits,
 * turned into a Request and passed to the frame's respond. The reply is then written either inline
 * or, for a file body, from the file through send_file_part. Malformed, oversized or unsupported
 * requests get a fixed refusal and end the connection, while keep-alive requests loop back for the
 * next one on the same buffer.
 */
#include "http/server.hpp"

#include "platform/platform.hpp"
#include "util/log.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <thread>

namespace kelvora::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Raised when a handler's run starts and lowered by a scope guard on every way out of it, so it
// counts run calls in progress.
std::atomic<int> g_open_connections{0};

// A blocking stream over a non-blocking socket whose every read and write waits
// at most `timeout` for progress. Asio's synchronous calls wait without limit,
// and SO_RCVTIMEO does not reach them.
class TimedStream {
public:
    // Holds a reference, so the socket must outlive the stream. The socket must also be
    // non-blocking, which run sets before building it; otherwise the socket call itself blocks and
    // the timeout never applies.
    TimedStream(tcp::socket& s, std::chrono::milliseconds timeout) : s_(s), timeout_(timeout) {}

    template <class Buffers>
    std::size_t read_some(const Buffers& b, error_code& ec) {
        // Retries after each readiness wait, and a wait that ends without readiness becomes
        // timed_out. The limit applies to each wait, not to the whole read. Data or any other
        // error returns at once.
        for (;;) {
            std::size_t n = s_.read_some(b, ec);
            if (ec != asio::error::would_block) return n;
            if (!platform::wait_socket(s_.native_handle(), false, timeout_)) {
                ec = asio::error::timed_out;
                return 0;
            }
        }
    }
    // Beast's synchronous read and write algorithms expect both the throwing and the error_code
    // overloads.
    template <class Buffers>
    std::size_t read_some(const Buffers& b) {
        error_code ec;
        std::size_t n = read_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b, error_code& ec) {
        // Same scheme as reading, but waits for the socket to become writable (the true argument).
        for (;;) {
            std::size_t n = s_.write_some(b, ec);
            if (ec != asio::error::would_block) return n;
            if (!platform::wait_socket(s_.native_handle(), true, timeout_)) {
                ec = asio::error::timed_out;
                return 0;
            }
        }
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b) {
        error_code ec;
        std::size_t n = write_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    tcp::socket& s_;
    std::chrono::milliseconds timeout_;
};

// The frame's own replies to requests it cannot hand to a route; the connection
// is closed after them because the rest of the stream cannot be trusted.
std::string refusal(unsigned status) {
    // Sets the last header's value to "close" and puts Content-Type first. The body is the status
    // number followed by its reason phrase.
    Reply r = plain_reply(status, std::to_string(status) + " " + std::string(reason_phrase(status)));
    r.headers.back().second = "close";
    r.headers.insert(r.headers.begin(), {"Content-Type", "text/plain"});
    return serialize_head(r) + r.body;
}

bool write_all(TimedStream& stream, std::string_view data) {
    error_code ec;
    // asio::write repeats write_some until every byte is out or an error occurs, including
    // timed_out from TimedStream.
    asio::write(stream, asio::buffer(data.data(), data.size()), ec);
    return !ec;
}

// Copies the file range in pieces of at most 64 KiB, kernel to socket; false
// when the client went away or the file could not be read (the connection is
// then closed).
bool write_file_body(tcp::socket& socket, const FileBody& f, std::chrono::milliseconds timeout) {
    try {
        platform::ReadOnlyFile file(f.path);
        // send_file_part may move fewer bytes than asked, so offset and left advance by what was
        // sent. For example, a 200000-byte range goes out in pieces of at most 65536 bytes until
        // left reaches 0. A result of 0 or less stops the copy.
        std::uint64_t offset = f.offset, left = f.length;
        while (left > 0) {
            // The cast cannot truncate because the value is at most 65536.
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 65536));
            long long sent = platform::send_file_part(socket.native_handle(), file, offset, want, timeout);
            if (sent <= 0) return false;
            offset += static_cast<std::uint64_t>(sent);
            left -= static_cast<std::uint64_t>(sent);
        }
        return true;
    } catch (const std::exception& e) {
        log_debug(std::string("[HTTP] file body failed: ") + e.what());
        return false;
    }
}

// The path part of a request target (origin or absolute form) and its raw
// query; a fragment belongs to neither.
std::string_view split_target(std::string_view t, std::string& query) {
    t = t.substr(0, t.find('#'));
    if (!t.empty() && t.front() != '/') {
        if (auto scheme = t.find("://"); scheme != std::string_view::npos) {
            auto rest = t.find_first_of("/?", scheme + 3);
            t = rest == std::string_view::npos ? std::string_view() : t.substr(rest);
        }
    }
    std::size_t q = t.find('?');
    if (q != std::string_view::npos) query = std::string(t.substr(q + 1));
    // With no '?', q is npos and the whole view is the path.
    return t.substr(0, q);
}

Request to_request(bhttp::request<bhttp::string_body>&& msg, const std::string& client) {
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view t = split_target(req.target, req.query);
    req.path = std::string(t);
    req.params = QueryParams(req.query);
    // Header fields are copied in wire order, and repeated fields stay separate entries.
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // Moves the body out of the Beast message, which the caller has already released.
    req.body = std::move(msg.body());
    req.client_address = client;
    return req;
}

bool is_known_method(bhttp::verb v) {
    // Only these four verbs reach the frame; run refuses any other verb with 501.
    return v == bhttp::verb::get || v == bhttp::verb::post || v == bhttp::verb::head || v == bhttp::verb::options;
}

}  // namespace

ThreadedHTTPServer::ThreadedHTTPServer(std::shared_ptr<const Frame> frame, std::uint16_t port, ServerLimits limits)
    : acceptor_(io_), frame_(std::move(frame)), limits_(limits) {
    // Listens on every IPv4 address.
    tcp::endpoint ep(asio::ip::address_v4::any(), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
}

std::uint16_t ThreadedHTTPServer::port() const { return acceptor_.local_endpoint().port(); }

int ThreadedHTTPServer::open_connections() { return g_open_connections.load(); }

void ThreadedHTTPServer::serve_forever() {
    for (;;) {
        error_code ec;
        // A fresh socket each iteration, so a failed accept never leaves a half-used socket for
        // the next one.
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) {
            // Out of descriptors or a connection reset before accept: go on.
            log_debug("[HTTP] accept failed: " + ec.message());
            // When descriptors run out, the short pause keeps the loop from spinning on immediate
            // failures.
            if (ec == asio::error::no_descriptors) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        try {
            // The handler, with its socket, is moved into the thread's lambda and lives as long as
            // that thread.
            std::thread([h = RemoteRequestHandler(std::move(socket), frame_, limits_)]() mutable { h.run(); }).detach();
        } catch (const std::exception& e) {
            log_debug(std::string("[HTTP] cannot start connection thread: ") + e.what());
        }
    }
}

RemoteRequestHandler::RemoteRequestHandler(tcp::socket socket, std::shared_ptr<const Frame> frame, ServerLimits limits)
    : socket_(std::move(socket)), frame_(std::move(frame)), limits_(limits) {}

void RemoteRequestHandler::run() {
    ++g_open_connections;
    struct Leave {
        ~Leave() { --g_open_connections; }
    } leave;
    error_code ec;
    // Non-blocking mode is what makes TimedStream's waits work. Errors from these two settings are
    // ignored.
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
    std::string client;
    if (auto ep = socket_.remote_endpoint(ec); !ec) {
        auto addr = ep.address();
        if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
        client = addr.to_string();
    }
    TimedStream stream(socket_, limits_.socket_timeout);
    // Declared outside the loop, so bytes already read past one request stay available to the next
    // parser.
    beast::flat_buffer buffer;
    try {
        for (;;) {
            // A Beast parser takes one message, so each request gets a new parser with the limits
            // reapplied.
            bhttp::request_parser<bhttp::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(limits_.head_limit));
            parser.body_limit(limits_.body_limit);
            bhttp::read_header(stream, buffer, parser, ec);
            // A peer that closed, reset or went quiet ends the connection without a reply.
            if (ec == bhttp::error::end_of_stream || ec == asio::error::timed_out || ec == asio::error::eof ||
                ec == asio::error::connection_reset)
                break;
            if (ec == bhttp::error::header_limit) { write_all(stream, refusal(431)); break; }
            // Beast checks a declared Content-Length against body_limit while reading the header,
            // so an oversized body is refused here before it is read.
            if (ec == bhttp::error::body_limit) { write_all(stream, refusal(413)); break; }
            if (ec) { write_all(stream, refusal(400)); break; }
            if (!is_known_method(parser.get().method())) { write_all(stream, refusal(501)); break; }
            // 100 Continue goes out only after the header has passed every check and only when a
            // body is still expected.
            if (parser.get()[bhttp::field::expect] == "100-continue" && !parser.is_done())
                if (!write_all(stream, "HTTP/1.1 100 Continue\r\n\r\n")) break;
            if (!parser.is_done()) {
                bhttp::read(stream, buffer, parser, ec);
                if (ec == bhttp::error::body_limit) { write_all(stream, refusal(413)); break; }
                if (ec) break;
            }
            // Read before release, which moves the message out of the parser.
            bool keep_alive = parser.get().keep_alive();
            Request req = to_request(parser.release(), client);
            std::optional<Reply> reply = frame_->respond(req);
            // A frame that gives no reply ends the connection without writing anything.
            if (!reply) break;
            std::string head = serialize_head(*reply);
            bool is_head = req.method == "HEAD";
            // HEAD gets the head alone, and a file body is sent separately after the head.
            if (!reply->file && !is_head) head += reply->body;
            if (!write_all(stream, head)) break;
            if (reply->file && !is_head && !write_file_body(socket_, *reply->file, limits_.socket_timeout)) break;
            // The connection stays open only when the request allowed keep-alive and the reply did
            // not ask to close.
            if (!keep_alive || reply->close) break;
        }
    } catch (const std::exception& e) {
        log_debug(std::string("[HTTP] connection failed: ") + e.what());
    }
    // Errors are ignored because the socket may already be gone.
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
}

}  // namespace kelvora::http

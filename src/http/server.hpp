#pragma once
// ThreadedHTTPServer: accepts on the calling thread and serves each connection
// on a detached thread of its own (RemoteRequestHandler), request after request.
#include "http/frame.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kelvora::http {

struct ServerLimits {
    std::chrono::milliseconds socket_timeout{10'000};  // every read and write
    std::size_t head_limit = 64 * 1024;                // request line + headers
    std::size_t body_limit = 1024 * 1024;
};

class ThreadedHTTPServer {
public:
    // Binds 0.0.0.0:port with address reuse; throws when the port cannot be bound.
    ThreadedHTTPServer(std::shared_ptr<const Frame> frame, std::uint16_t port, ServerLimits limits = {});

    // Accepts until the process ends. Throws only on a fatal listener failure.
    void serve_forever();

    std::uint16_t port() const;
    // Connection threads currently running (for the benchmarks' thread check).
    static int open_connections();

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<const Frame> frame_;
    ServerLimits limits_;
};

// Serves one connection until the peer closes, asks to close, or a read or write
// times out. Runs on the connection's own thread.
class RemoteRequestHandler {
public:
    RemoteRequestHandler(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Frame> frame, ServerLimits limits);
    void run();

private:
    boost::asio::ip::tcp::socket socket_;
    std::shared_ptr<const Frame> frame_;
    ServerLimits limits_;
};

}  // namespace kelvora::http

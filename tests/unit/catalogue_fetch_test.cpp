// The HTTP client under the page fetch, against a scripted server on a
// loopback port of the system's choice: the exact request, redirects, error
// statuses, the wait-for-data time-out, body limits and refused headers.
#include "catalogue/page_fetch.hpp"
#include "util/https_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace kelvora::catalogue {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Serves up to `connections` connections, one request each, by `script`.
class ScriptedServer {
public:
    using Script = std::function<void(tcp::socket&, const std::string& head, int index)>;

    // Port 0 lets the system pick a free loopback port; url() and host() read it back. The thread
    // serves connections one after another. A failed accept ends the loop. A failed head read
    // skips to the next connection.
    ScriptedServer(int connections, Script script) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this, connections, script = std::move(script)] {
            for (int i = 0; i < connections; ++i) {
                boost::system::error_code ec;
                tcp::socket s(io_);
                acceptor_.accept(s, ec);
                if (ec) return;
                asio::streambuf buf;
                std::size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
                if (ec) continue;
                // read_until's count runs through the blank line, so only the head is kept; a GET
                // carries no body.
                std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
                {
                    std::lock_guard lock(mutex_);
                    heads_.push_back(head);
                }
                // The socket closes when it leaves scope after the script returns.
                script(s, head, i);
            }
        });
    }
    ~ScriptedServer() {
        boost::system::error_code ec;
        // Closing the acceptor first makes a pending accept fail, so the loop returns and join can
        // finish.
        acceptor_.close(ec);
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    std::vector<std::string> heads() {
        std::lock_guard lock(mutex_);
        // Returns a copy under the lock, since the server thread may still be appending.
        return heads_;
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> heads_;
};

void send(tcp::socket& s, const std::string& text) {
    boost::system::error_code ec;
    // Write errors are ignored, so a client that has already gone does not break the script.
    asio::write(s, asio::buffer(text), ec);
}

std::string ok(const std::string& body) {
    // A complete 200 reply with an exact Content-Length that closes the connection.
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(PageFetch, SendsExactlyTheThreeHeadersAndDropsInvalidUtf8) {
    ScriptedServer server(1, [](tcp::socket& s, const std::string&, int) {
        // The 11 body bytes mix valid ASCII and "ç" with a lone 0xFF, a cut-off three-byte
        // sequence and an encoded surrogate; the declared charset does not change the result.
        send(s, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=iso-8859-1\r\nContent-Length: 11\r\n\r\n"
                "a\xff" "b\xc3\xa7\xe2\x82" "c\xed\xa0\x80");
    });
    HttpsClient client;
    // Only valid UTF-8 is kept, so "ab", "ç" and "c" survive.
    EXPECT_EQ(fetch_youtube_html(client, server.url("/results?search_query=a%20b")), "ab\xc3\xa7" "c");
    ASSERT_EQ(server.heads().size(), 1u);
    std::string expected = "GET /results?search_query=a%20b HTTP/1.1\r\nHost: " + server.host() + "\r\n";
    for (const auto& [name, value] : page_headers()) expected += name + ": " + value + "\r\n";
    // The head holds the request line, Host with its port, and the page_headers in order, with
    // nothing else.
    EXPECT_EQ(server.heads()[0], expected + "\r\n");
    EXPECT_NE(expected.find("Cookie: XQOFKEA=NYH+gp.78834447-50-g4.hd+TN+326; SOCS="), std::string::npos);
}

TEST(HttpsClientTest, FollowsRedirects) {
    ScriptedServer server(2, [](tcp::socket& s, const std::string&, int i) {
        // The relative Location is resolved against the same server, so the second request asks
        // for /final.
        if (i == 0) send(s, "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 4\r\n\r\nmove");
        else send(s, ok("landed"));
    });
    HttpsClient client;
    EXPECT_EQ(client.get(server.url("/start"), {}), "landed");
    ASSERT_EQ(server.heads().size(), 2u);
    EXPECT_TRUE(server.heads()[1].starts_with("GET /final HTTP/1.1\r\n"));
}

TEST(HttpsClientTest, ErrorStatusesFail) {
    for (const char* status : {"404 Not Found", "500 Internal Server Error", "204 No Content", "304 Not Modified"}) {
        // 204 counts as success with an empty body; 404, 500 and 304 must throw.
        bool success = std::string(status).starts_with("204");
        ScriptedServer server(1, [status](tcp::socket& s, const std::string&, int) {
            send(s, std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\n\r\n");
        });
        HttpsClient client;
        if (success) {
            EXPECT_EQ(client.get(server.url("/"), {}), "");
            continue;
        }
        try {
            client.get(server.url("/"), {});
            ADD_FAILURE() << status;
        } catch (const HttpsError& e) {
            // std::stol reads the leading digits, so "404 Not Found" gives 404.
            EXPECT_EQ(e.status(), std::stol(status)) << status;
        }
    }
}

TEST(HttpsClientTest, WaitForDataTimesOut) {
    // A server that answers later than the client's data time-out, once before
    // the head and once in the middle of the body.
    for (bool mid_body : {false, true}) {
        ScriptedServer server(1, [mid_body](tcp::socket& s, const std::string&, int) {
            if (mid_body) send(s, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nfirst");
            // The 3500 ms pause is well past the 1000 ms data time-out set below.
            std::this_thread::sleep_for(std::chrono::milliseconds(3500));
            send(s, mid_body ? "fifteen more byt" : ok("late"));
        });
        HttpsClient client;
        HttpsOptions options;
        options.data_timeout = std::chrono::milliseconds(1000);
        EXPECT_THROW(client.get(server.url("/slow"), {}, options), HttpsError) << mid_body;
    }
}

TEST(HttpsClientTest, BodyLimit) {
    ScriptedServer server(1, [](tcp::socket& s, const std::string&, int) { send(s, ok(std::string(5000, 'x'))); });
    HttpsClient client;
    HttpsOptions options;
    options.max_body = 1000;
    // A 5000-byte body against a 1000-byte limit must throw.
    EXPECT_THROW(client.get(server.url("/big"), {}, options), HttpsError);
}

TEST(HttpsClientTest, HeadersWithLineBreaksAreRefusedBeforeSending) {
    ScriptedServer server(1, [](tcp::socket& s, const std::string&, int) { send(s, ok("fine")); });
    HttpsClient client;
    EXPECT_THROW(client.get(server.url("/a"), {{"Authorization", "Bearer x\r\nHost: elsewhere"}}), HttpsError);
    EXPECT_THROW(client.get(server.url("/b"), {{"X-Odd\n", "v"}}), HttpsError);
    // The explicit length 10 keeps the NUL, which a plain C string would end at.
    EXPECT_THROW(client.get(server.url("/c"), {{"Authorization", std::string("Bearer a\0b", 10)}}), HttpsError);
    // The first request the server ever sees is this one.
    EXPECT_EQ(client.get(server.url("/d"), {{"Authorization", "Bearer ok"}}), "fine");
    // None of the three refused requests reached the server, since it saw only one head.
    ASSERT_EQ(server.heads().size(), 1u);
    EXPECT_TRUE(server.heads()[0].starts_with("GET /d HTTP/1.1\r\n"));
    EXPECT_NE(server.heads()[0].find("\r\nAuthorization: Bearer ok\r\n"), std::string::npos);
}

TEST(HttpsClientTest, StreamsToAFile) {
    ScriptedServer server(1, [](tcp::socket& s, const std::string&, int) { send(s, ok("file body")); });
    HttpsClient client;
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("kelvora-fetch-" + std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())));
    client.get_to_file(server.url("/f"), {}, path);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "file body");
    std::filesystem::remove(path);
}

TEST(HttpsClientTest, UnreachableAndMalformed) {
    HttpsClient client;
    // Each form must throw: a connection to loopback port 1, a space in the path, and the file
    // scheme.
    EXPECT_THROW(client.get("http://127.0.0.1:1/", {}), HttpsError);
    EXPECT_THROW(client.get("http://127.0.0.1/a b", {}), HttpsError);
    EXPECT_THROW(client.get("file:///etc/passwd", {}), HttpsError);
    // A missing CA file yields no extra certificates instead of throwing.
    EXPECT_EQ(HttpsClient("/nonexistent/ca.pem").extra_ca_count(), 0u);
}

TEST(UrlHost, Table) {
    struct Case {
        const char* url;
        const char* host;  // nullptr: refused
    };
    const Case cases[] = {
        {"https://www.YouTube.com/@a", "www.youtube.com"},
        {"http://127.0.0.1:18480/x", "127.0.0.1"},
        {"https://user:pw@evil.net/x", "evil.net"},
        {"https://www.youtube.com@evil.net/", "evil.net"},
        {"https://[::1]:8080/", "[::1]"},
        {"ftp://www.youtube.com/", nullptr},
        {"www.youtube.com/@a", nullptr},
        {"https://bad host/", nullptr},
    };
    // url_host lower-cases the host and drops any port and user info, so text before '@' never
    // counts as the host. IPv6 brackets are kept. Schemes other than http and https, a missing
    // scheme and a space in the host give no host.
    for (const Case& c : cases) {
        std::optional<std::string> host = url_host(c.url);
        if (c.host) {
            ASSERT_TRUE(host) << c.url;
            EXPECT_EQ(*host, c.host) << c.url;
        } else {
            EXPECT_FALSE(host) << c.url;
        }
    }
}

}  // namespace
}  // namespace kelvora::catalogue

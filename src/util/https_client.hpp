#pragma once
// Outgoing HTTP(S) GETs on libcurl: caller-set headers, redirects followed,
// a connect time-out and a time-out on every wait for data, certificates checked
// against the system roots plus an optional PEM file of extra CAs.
// Every call owns its own curl handle, so any number may run at once.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora {

// curl_global_init for the life of main; build it before any thread starts.
class CurlGlobal {
public:
    CurlGlobal();
    ~CurlGlobal();
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpsOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    // Longest wait for the next bytes once connected.
    std::chrono::milliseconds data_timeout{10'000};
    bool follow_redirects = true;
    // A longer body fails the request; 0 for no limit.
    std::size_t max_body = 64u * 1024u * 1024u;
};

// Any failure of a request. `status` is the HTTP status for an error reply, 0
// for transport failures (name, connection, TLS, time-out, body too large).
class HttpsError : public std::runtime_error {
public:
    HttpsError(const std::string& what, long status = 0) : std::runtime_error(what), status_(status) {}
    long status() const { return status_; }

private:
    long status_;
};

// The host (lower-cased, IPv6 in brackets) that a request for `url` would
// connect to first, read by libcurl's own URL parser; nullopt when libcurl would
// not accept the URL or its scheme is not http or https.
std::optional<std::string> url_host(const std::string& url);

class HttpsClient {
public:
    // `extra_ca_file`: PEM certificates trusted besides the system roots; empty
    // for none. Read once here; an unreadable file adds nothing.
    explicit HttpsClient(const std::filesystem::path& extra_ca_file = {});
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    // The headers are sent exactly as given (libcurl's default Accept is
    // suppressed). Header names or values holding CR, LF or NUL are refused
    // before anything is sent. Throws HttpsError on any failure, including a
    // status outside 200-299 after redirects.
    std::string get(const std::string& url, const HeaderList& headers, const HttpsOptions& options = {}) const;

    // Same, handing the body to `sink` piece by piece; a throwing sink aborts.
    void get_to(const std::string& url, const HeaderList& headers, const std::function<void(std::string_view)>& sink,
                const HttpsOptions& options = {}) const;

    // Streams the body into `path` (created or truncated). The file may hold a
    // partial body when this throws; the caller owns its removal.
    void get_to_file(const std::string& url, const HeaderList& headers, const std::filesystem::path& path,
                     const HttpsOptions& options = {}) const;

    // Number of extra CA certificates loaded.
    std::size_t extra_ca_count() const;

    struct ExtraCas;

private:
    std::unique_ptr<ExtraCas> extra_;
};

}  // namespace kelvora

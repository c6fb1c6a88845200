/*
 * Performs blocking GET requests on libcurl's easy interface, with a fresh handle for each call.
 * get_to builds the header list, sets the options and runs the transfer. A Transfer record on its
 * stack carries the limits into the body, header, pre-request and progress callbacks, and brings
 * back the reason for any abort. get_to then turns that reason into an HttpsError, or rethrows the
 * sink's exception. get and get_to_file wrap get_to with a sink that appends to a string or writes
 * to a file. Extra CA certificates are parsed once in the constructor and added to each TLS
 * context by add_extra_cas.
 */
#include "util/https_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <exception>
#include <fstream>

namespace kelvora {

namespace {

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What one transfer's callbacks share with the calling thread.
struct Transfer {
    // Points at the caller's sink, which get_to holds by reference for the whole transfer.
    const std::function<void(std::string_view)>* sink = nullptr;
    std::size_t received = 0;
    std::size_t max_body = 0;
    // The longest gap since last_activity that on_progress allows once connected.
    std::chrono::milliseconds data_timeout{};
    Clock::time_point last_activity = Clock::now();
    bool connected = false;
    bool timed_out = false;
    bool too_large = false;
    // The sink's exception is kept here and rethrown after curl_easy_perform returns, so it never
    // unwinds through libcurl's C frames.
    std::exception_ptr sink_error;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    t->last_activity = Clock::now();
    t->received += n;
    // Bytes are counted before the check, so the piece that crosses max_body never reaches the
    // sink; with max_body 100 and two pieces of 60, the second brings received to 120 and aborts.
    // Returning fewer bytes than given makes libcurl stop with a write error.
    if (t->max_body && t->received > t->max_body) {
        t->too_large = true;
        return 0;
    }
    try {
        (*t->sink)(std::string_view(data, n));
    } catch (...) {
        t->sink_error = std::current_exception();
        return 0;
    }
    return n;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
    // Header bytes also count as activity, so a slow but steady header block does not time out.
    static_cast<Transfer*>(user)->last_activity = Clock::now();
    return size * count;
}

// Called once a connection is up (again after each redirect): the wait for data
// is measured from here, the connection phase has its own time-out.
int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // Before the first connection only the connect timeout applies, so idle time is judged only
    // once connected is set.
    if (t->connected && Clock::now() - t->last_activity > t->data_timeout) {
        t->timed_out = true;
        // A nonzero return aborts the transfer; get_to reads timed_out to tell this abort apart
        // from others.
        return 1;
    }
    return 0;
}

bool safe_header_text(std::string_view s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

Slist header_list(const HeaderList& headers) {
    Slist list;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        // When curl_slist_append fails it leaves the old list intact, so list still owns it and
        // frees it as the exception unwinds.
        if (!next) throw HttpsError("cannot build request headers");
        (void)list.release();
        list.reset(next);
    };
    bool accept_given = false;
    for (const auto& [name, value] : headers) {
        // CR, LF or NUL would end the header line early and start another, and a colon in the name
        // would split it in a different place.
        if (name.empty() || !safe_header_text(name) || !safe_header_text(value) ||
            name.find(':') != std::string::npos)
            throw HttpsError("refused request header");
        // The Accept name is compared without regard to case, as HTTP header names are.
        if (curl_strequal(name.c_str(), "Accept")) accept_given = true;
        // "Name;" is libcurl's way to send a header with an empty value.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!accept_given) append("Accept:");  // drop libcurl's default "Accept: */*"
    return list;
}

template <class T>
void set(CURL* h, CURLoption option, T value) {
    // Every option failure throws, so a request never runs with an option silently missing.
    if (curl_easy_setopt(h, option, value) != CURLE_OK) throw HttpsError("libcurl refused an option");
}

}  // namespace

// Owns the X509 certificates read from the PEM file and frees them together with the client.
struct HttpsClient::ExtraCas {
    std::vector<X509*> certs;
    ~ExtraCas() {
        for (X509* c : certs) X509_free(c);
    }
};

namespace {

// Runs for every new TLS context that libcurl builds, adding each extra certificate to its store
// beside the roots already loaded.
CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* user) {
    const auto* cas = static_cast<const HttpsClient::ExtraCas*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* c : cas->certs) X509_STORE_add_cert(store, c);  // a duplicate is harmless
    // Errors left on OpenSSL's per-thread queue are cleared so that they do not appear in later,
    // unrelated TLS calls.
    ERR_clear_error();
    return CURLE_OK;
}

}  // namespace

std::optional<std::string> url_host(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    // Any parse failure, including a failed allocation of the URL handle, gives nullopt.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* scheme = nullptr;
    char* host = nullptr;
    std::optional<std::string> out;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        (curl_strequal(scheme, "http") || curl_strequal(scheme, "https")) &&
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        out = std::string(host);
        // Only ASCII letters are lower-cased, byte by byte, independent of the locale.
        for (char& c : *out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Both pieces are freed whichever branch ran; one that was never set is still null.
    curl_free(scheme);
    curl_free(host);
    return out;
}

CurlGlobal::CurlGlobal() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw HttpsError("curl_global_init failed");
}

CurlGlobal::~CurlGlobal() { curl_global_cleanup(); }

HttpsClient::HttpsClient(const std::filesystem::path& extra_ca_file) : extra_(std::make_unique<ExtraCas>()) {
    // An empty path leaves the certificate list empty, and get_to then installs no TLS hook.
    if (extra_ca_file.empty()) return;
    BIO* bio = BIO_new_file(extra_ca_file.c_str(), "r");
    if (!bio) {
        ERR_clear_error();
        return;
    }
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) extra_->certs.push_back(cert);
    BIO_free(bio);
    ERR_clear_error();  // the end of the file reads as an error
}

HttpsClient::~HttpsClient() = default;

std::size_t HttpsClient::extra_ca_count() const { return extra_->certs.size(); }

void HttpsClient::get_to(const std::string& url, const HeaderList& headers,
                         const std::function<void(std::string_view)>& sink, const HttpsOptions& options) const {
    // Headers are checked and built before the handle exists, so a refused header throws before
    // any connection is made.
    Slist head = header_list(headers);
    CurlHandle handle(curl_easy_init());
    if (!handle) throw HttpsError("curl_easy_init failed");
    CURL* h = handle.get();
    Transfer t;
    t.sink = &sink;
    t.max_body = options.max_body;
    t.data_timeout = options.data_timeout;
    // libcurl writes its detailed error message here, so the buffer must live until
    // curl_easy_perform returns.
    char error[CURL_ERROR_SIZE] = {};

    set(h, CURLOPT_URL, url.c_str());
    set(h, CURLOPT_HTTPGET, 1L);
    set(h, CURLOPT_HTTPHEADER, head.get());
    set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    set(h, CURLOPT_MAXREDIRS, 10L);
    set(h, CURLOPT_NOSIGNAL, 1L);  // many threads, no alarm() for name lookups
    set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // extra_ is passed as a raw pointer; it stays valid because the client exists for the whole
    // call.
    if (!extra_->certs.empty()) {
        set(h, CURLOPT_SSL_CTX_FUNCTION, &add_extra_cas);
        set(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(extra_.get()));
    }
    set(h, CURLOPT_FAILONERROR, 1L);
    set(h, CURLOPT_ERRORBUFFER, error);
    set(h, CURLOPT_WRITEFUNCTION, &on_body);
    set(h, CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(h, CURLOPT_HEADERFUNCTION, &on_header);
    set(h, CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(h, CURLOPT_PREREQFUNCTION, &on_connected);
    set(h, CURLOPT_PREREQDATA, static_cast<void*>(&t));
    set(h, CURLOPT_NOPROGRESS, 0L);
    set(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(h, CURLOPT_XFERINFODATA, static_cast<void*>(&t));

    CURLcode rc = curl_easy_perform(h);
    // The sink's exception takes precedence over the write error that libcurl reports because of
    // it.
    if (t.sink_error) std::rethrow_exception(t.sink_error);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // timed_out and too_large are checked before rc, because both aborts otherwise show up only as
    // generic callback or write errors.
    if (t.timed_out) throw HttpsError("timed out waiting for data");
    if (t.too_large) throw HttpsError("reply body too large");
    // FAILONERROR makes libcurl stop on a status of 400 or above; the status is carried in the
    // error for the caller.
    if (rc == CURLE_HTTP_RETURNED_ERROR) throw HttpsError("HTTP Error " + std::to_string(status), status);
    if (rc != CURLE_OK) throw HttpsError(error[0] ? error : curl_easy_strerror(rc));
    // Other replies outside 200-299, such as a 3xx when redirects are not followed, are refused
    // here.
    if (status < 200 || status > 299) throw HttpsError("HTTP Error " + std::to_string(status), status);
}

std::string HttpsClient::get(const std::string& url, const HeaderList& headers, const HttpsOptions& options) const {
    std::string body;
    // body is returned only when get_to returns normally, so a failed request never yields a
    // partial body.
    std::function<void(std::string_view)> sink = [&body](std::string_view piece) { body.append(piece); };
    get_to(url, headers, sink, options);
    return body;
}

void HttpsClient::get_to_file(const std::string& url, const HeaderList& headers, const std::filesystem::path& path,
                              const HttpsOptions& options) const {
    // The file is truncated at once, so a failed request still leaves its earlier content gone.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw HttpsError("cannot open " + path.string());
    std::function<void(std::string_view)> sink = [&out](std::string_view piece) {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        // The throw aborts the transfer through on_body and reaches the caller from get_to.
        if (!out) throw HttpsError("write failed");
    };
    get_to(url, headers, sink, options);
    // Errors from flushing buffered data, such as a full disk, surface here rather than being lost
    // in the ofstream destructor.
    out.flush();
    if (!out) throw HttpsError("write failed");
}

}  // namespace kelvora

#pragma once
// Outbound HTTP(S) over libcurl: the one place every request of the system goes through
// (version file, hub, release archives, warm-ups).
//
// - Certificate verification is always on. An extra trusted CA file may be named by the
//   environment variable TOLVAR_CA_BUNDLE (tests serve HTTPS with a test CA); the system store
//   is trusted as well. The variable is read at every request. Run from an app bundle, the
//   system store is the bundle's Contents/Resources/cacert.pem: the CA path compiled into
//   Homebrew's curl and OpenSSL does not exist on a Mac without Homebrew.
// - Proxies come from the environment (http_proxy, https_proxy, no_proxy); loopback never
//   goes through a proxy.
// - Redirects are followed up to `maxRequests` requests in one chain; asked for one more the
//   request fails with an error whose text contains "too many redirects".
// - Bodies are pulled: `open` returns once the final response's status and headers are in, and
//   each `Body::read` moves the transfer on only as far as it needs to, so a read returns as soon
//   as some data has arrived.
//
// Example:
//     auto token = std::make_shared<http::CancelToken>();
//     auto res = http::open({.url = url, .timeout = 10s, .cancel = token});
//     if (!res) return wrap("failed to connect", res.error());
//     std::array<char, 32768> buf;
//     while (true) {
//         auto n = res->body->read(buf);      // fails on cut-short bodies, cancel, time limit
//         if (!n) return n.error();
//         if (*n == 0) break;                 // end of body
//         consume(buf.data(), *n);
//     }
//
// Thread safety: `open` and `fetch` are thread-safe; a Response and its Body belong to one thread
// at a time, except CancelToken::cancel, which any thread may call at any time.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace tolvar::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Cancels the requests that carry it: a pending `open` or read fails promptly, and so does every
// later one. Thread-safe.
class CancelToken {
public:
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

    // Used by the client: `wake` is called (from the cancelling thread) when cancel() runs while
    // the returned registration is alive. Thread-safe.
    uint64_t addWaker(std::function<void()> wake);
    void removeWaker(uint64_t id);

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mu_;
    uint64_t nextId_ = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> wakers_;
};

struct Request {
    std::string method = "GET";  // GET, HEAD, POST, ...
    std::string url{};
    Headers headers{};
    std::string body{};                     // sent when not empty (or for POST)
    std::chrono::milliseconds timeout{0};   // whole exchange incl. reading the body; 0 = none
    // Fails a transfer that receives nothing for this long while a read waits; 0 = never.
    std::chrono::milliseconds stallLimit{0};
    // Requests allowed in one redirect chain (10: nine redirects are followed, the tenth fails
    // with "too many redirects"). 0 or less: redirects are not followed but returned as they are.
    int maxRequests = 10;
    std::shared_ptr<CancelToken> cancel{};  // may be null
    // For fetch(): a body longer than this fails with "response body too large"; 0 = no limit.
    std::size_t maxBodyBytes = 0;
};

class Body;

struct Response {
    long status = 0;
    Headers headers;             // of the final response, in arrival order
    int64_t contentLength = -1;  // the declared length; -1 when none was declared
    std::string finalUrl;        // the address that answered, after redirects
    std::unique_ptr<Body> body;  // the unread body; destroying it closes the connection

    // The first value of a header, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;

    Response();
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();
};

// The body of a response, read piece by piece as it arrives.
class Body {
public:
    // Up to buf.size() bytes; 0 at the end of the body. Fails on a transport error, a body that
    // ends before its declared length, a cancelled token, the time limit or the stall limit.
    Result<std::size_t> read(std::span<char> buf);

    struct Impl;
    explicit Body(std::unique_ptr<Impl> impl);
    ~Body();
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

private:
    std::unique_ptr<Impl> impl_;
};

// The CA file of the app bundle an executable at `executablePath` runs from
// (X.app/Contents/MacOS/exe -> X.app/Contents/Resources/cacert.pem); "" when it is not in a
// bundle or the bundle has no such file.
std::string bundledCaFile(const std::string& executablePath);

// Sends the request and returns once the final response's status and headers are in.
Result<Response> open(const Request& request);

// Sends the request and reads the whole body.
struct FullResponse {
    long status = 0;
    Headers headers;
    int64_t contentLength = -1;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};
Result<FullResponse> fetch(const Request& request);

}  // namespace tolvar::http

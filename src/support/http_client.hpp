#pragma once
// Outbound HTTP(S) over libcurl: the one place every request of the system goes through
// (version file, hub, release archives, warm-ups).
//
// - Certificate verification is always on. An extra trusted CA file may be named by the
//   environment variable TOLVAR_CA_BUNDLE (tests serve HTTPS with a test CA); the system store
//   is trusted as well.
// - Proxies come from the environment (http_proxy, https_proxy, no_proxy); loopback never
//   goes through a proxy.
// - Redirects are followed up to `maxRequests` requests in one chain; asked for one more the
//   request fails with an error whose text contains "too many redirects".
//
// Thread safety: free functions are thread-safe; a Response and its Body belong to one thread,
// except CancelToken::cancel, which any thread may call at any time.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace tolvar::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Cancels the requests that carry it. A pending or later read of their bodies fails.
class CancelToken {
public:
    void cancel() { cancelled_.store(true); }
    bool cancelled() const { return cancelled_.load(); }

private:
    std::atomic<bool> cancelled_{false};
};

struct Request {
    std::string method = "GET";  // GET, HEAD, POST, ...
    std::string url;
    Headers headers;
    std::string body;                       // sent when not empty (or for POST)
    std::chrono::milliseconds timeout{0};   // whole exchange incl. reading the body; 0 = none
    int maxRequests = 10;                   // requests allowed in one redirect chain
    std::shared_ptr<CancelToken> cancel;    // may be null
};

class Body;

struct Response {
    long status = 0;
    Headers headers;             // of the final response, in arrival order
    int64_t contentLength = -1;  // the declared length; -1 when none was declared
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
    // ends before its declared length, a cancelled token or the time limit.
    Result<std::size_t> read(std::span<char> buf);

    struct Impl;
    explicit Body(std::unique_ptr<Impl> impl);
    ~Body();

private:
    std::unique_ptr<Impl> impl_;
};

// Sends the request and returns once the final response's status and headers are in.
Result<Response> open(const Request& request);

// Sends the request and reads the whole body.
struct FullResponse {
    long status = 0;
    Headers headers;
    int64_t contentLength = -1;
    std::string body;
};
Result<FullResponse> fetch(const Request& request);

}  // namespace tolvar::http

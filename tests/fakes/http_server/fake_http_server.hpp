#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for tests, plain or TLS, standing in for the hub,
// the release service, the publisher's version server and the tunnel's public side.
//
// Each test registers route handlers that return a FakeReply: status, headers and body, and how
// the body travels (declared length, chunked, close-delimited), how fast (pieces and pauses) and
// how it ends (complete, cut short, stalled, endless, never answered). HEAD requests get the
// headers of the reply and no body. Every request is recorded for the test to inspect.
//
// TLS uses a server certificate for 127.0.0.1 and localhost signed by a test CA generated at
// run time; trustTestCa() names that CA in TOLVAR_CA_BUNDLE so the app's HTTP client trusts it.
//
// Example:
//     tolvar::testing::trustTestCa();
//     tolvar::testing::FakeHttpServer hub;                    // HTTPS by default
//     hub.route("/api/models/owner/repo", [](const FakeRequest&) {
//         return FakeReply::text(200, R"({"siblings":[{"rfilename":"m-Q4_K_M.gguf"}]})");
//     });
//     hub.routePrefix("/owner/repo/resolve/main/", [&](const FakeRequest& req) {
//         return FakeReply::file(req, std::string(1000, 'x'));  // HEAD, Range, GET
//     });
//     setenv("TOLVAR_HUB_BASE_URL", hub.url().c_str(), 1);  // "https://127.0.0.1:PORT"
//     tolvar::reloadSettings();
//     ... run the code under test ...
//     EXPECT_EQ(hub.requestCount("/api/models/owner/repo"), 1u);
//
// Thread safety: every member function may be called from any thread. Handlers run on the
// server's own thread and must return quickly (use the reply's pacing fields rather than
// sleeping). The destructor closes every connection, including stalled and endless ones, and
// joins the server thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvar::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
    std::string method;  // "GET", "HEAD", ...
    std::string target;  // as sent: path and query
    std::string path;    // target without the query (not percent-decoded)
    std::string query;   // after '?', without it
    FakeHeaders headers;
    std::string body;

    // First value of a header, name compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct FakeReply {
    enum class Framing {
        Length,   // Content-Length (the body's size, or `declaredLength`)
        Chunked,  // Transfer-Encoding: chunked; one chunk per piece
        Close,    // no length at all; the body ends when the connection closes
    };

    int status = 200;
    FakeHeaders headers;  // extra headers; a Content-Length given here replaces the computed one
    std::string body;
    Framing framing = Framing::Length;
    // Content-Length to announce instead of body.size(). Larger than the body: the body is cut
    // short (the connection closes after the body, unless stallAfterBody).
    std::optional<uint64_t> declaredLength;
    std::size_t pieceSize = 0;                // send the body in pieces of this size; 0: at once
    std::chrono::milliseconds pieceDelay{0};  // pause before every piece but the first
    bool stallAfterBody = false;              // after the body, send nothing more and keep the
                                              // connection open until the client goes away
    bool endless = false;                     // send `body` (or 64 KiB of 'x') again and again
    bool neverAnswer = false;                 // read the request, then answer nothing, ever

    // `body` with Content-Type `contentType`.
    static FakeReply text(int status, std::string body, std::string contentType = "text/plain");
    // A redirect to `location`, which may be relative ("/next") or absolute.
    static FakeReply redirect(std::string location, int status = 302);
    // Serves `content` as a file with a strong ETag (`etag`, or one made from the content): HEAD
    // gives its length, "Range: bytes=a-b" (or "a-") a 206 with Content-Range "bytes a-b/size"
    // unless an If-Range names another ETag, anything else a 200 with the whole content.
    static FakeReply file(const FakeRequest& request, std::string content, std::string etag = "");
    // The ETag file() gives `content` by default.
    static std::string etagOf(const std::string& content);
    // The body without any declared length, as chunks of `pieceSize` bytes.
    static FakeReply chunked(std::string body, std::size_t pieceSize = 16 * 1024);
    // Declares `declared` bytes, sends `sent` and closes the connection.
    static FakeReply cutShort(std::string sent, uint64_t declared);
    // Declares `declared` bytes (none when nullopt: chunked), sends `sent`, then stalls.
    static FakeReply stalled(std::string sent, std::optional<uint64_t> declared);
    // Reads the request and never answers.
    static FakeReply never();
    // 200 with a body that never ends (chunked unless `declared` is given).
    static FakeReply endlessBody(std::optional<uint64_t> declared = std::nullopt);
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

class FakeHttpServer {
public:
    enum class Scheme { Http, Https };

    // Listens on 127.0.0.1 at an ephemeral port at once.
    explicit FakeHttpServer(Scheme scheme = Scheme::Https);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // Handlers for an exact path, or for every path beginning with `prefix` (the longest
    // matching prefix wins; exact routes before prefixes). Registering again replaces.
    // Unrouted requests get 404 unless a fallback is set.
    void route(std::string path, FakeHandler handler);
    void routePrefix(std::string prefix, FakeHandler handler);
    void fallback(FakeHandler handler);

    int port() const;
    std::string url() const;           // "https://127.0.0.1:PORT" (or http://)
    std::string localhostUrl() const;  // "https://localhost:PORT"

    // Requests received so far, in arrival order (recorded before they are answered).
    std::vector<FakeRequest> requests() const;
    // How many requests had this exact path; all requests when `path` is empty.
    std::size_t requestCount(std::string_view path = {}) const;
    void clearRequests();
    // Connections currently open (a closed client shows here a moment later).
    std::size_t openConnections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Path of a PEM file holding the test CA's certificate; created once per process.
const std::string& testCaFile();
// Puts testCaFile() in TOLVAR_CA_BUNDLE (the HTTP client reads it on every request).
void trustTestCa();

}  // namespace tolvar::testing

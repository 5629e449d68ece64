// The scriptable test server: one coroutine per connection on one io_context thread. Requests are
// parsed with Beast; replies are written by hand so that a test can cut, stall or stretch them.
#include "fakes/http_server/fake_http_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "fakes/http_server/test_ca.hpp"

namespace tolvar::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string> findHeader(const FakeHeaders& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (equalsNoCase(k, name)) return v;
    }
    return std::nullopt;
}

// Errors that only mean the client went away or the server is stopping.
bool isNoise(const error_code& ec) {
    return ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == asio::error::not_connected || ec == bhttp::error::end_of_stream ||
           ec == asio::ssl::error::stream_truncated || ec == beast::error::timeout;
}

void fail(const error_code& ec, const char* what) {
    if (isNoise(ec)) return;
    std::fprintf(stderr, "fake http server: %s: %s\n", what, ec.message().c_str());
}

std::string headBlock(const FakeReply& reply, bool headRequest) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " ";
    out += std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status)));
    out += "\r\n";
    bool hasLength = findHeader(reply.headers, "content-length").has_value();
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    switch (reply.framing) {
        case FakeReply::Framing::Length:
            if (!hasLength) {
                uint64_t n = reply.declaredLength.value_or(reply.body.size());
                out += "Content-Length: " + std::to_string(n) + "\r\n";
            }
            break;
        case FakeReply::Framing::Chunked:
            out += "Transfer-Encoding: chunked\r\n";
            break;
        case FakeReply::Framing::Close:
            out += "Connection: close\r\n";
            break;
    }
    (void)headRequest;
    out += "\r\n";
    return out;
}

}  // namespace

// ---- FakeRequest / FakeReply -----------------------------------------------------------------

std::optional<std::string> FakeRequest::header(std::string_view name) const { return findHeader(headers, name); }

FakeReply FakeReply::text(int status, std::string body, std::string contentType) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(contentType));
    return r;
}

FakeReply FakeReply::redirect(std::string location, int status) {
    FakeReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

std::string FakeReply::etagOf(const std::string& content) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "\"%zx-%zx\"", content.size(), std::hash<std::string>{}(content));
    return buf;
}

FakeReply FakeReply::file(const FakeRequest& request, std::string content, std::string etag) {
    FakeReply r;
    if (etag.empty()) etag = etagOf(content);
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.headers.emplace_back("Accept-Ranges", "bytes");
    r.headers.emplace_back("ETag", etag);
    auto range = request.header("range");
    auto ifRange = request.header("if-range");
    const std::string prefix = "bytes=";
    // An If-Range naming another version asks for the whole of this one.
    if (ifRange && *ifRange != etag) range.reset();
    if (range && range->starts_with(prefix) && request.method != "HEAD" && !content.empty()) {
        std::string spec = range->substr(prefix.size());
        auto dash = spec.find('-');
        uint64_t first = 0, last = content.size() - 1;
        bool ok = dash != std::string::npos;
        if (ok) {
            auto [p1, e1] = std::from_chars(spec.data(), spec.data() + dash, first);
            ok = e1 == std::errc() && p1 == spec.data() + dash;
            if (ok && dash + 1 < spec.size()) {
                auto [p2, e2] = std::from_chars(spec.data() + dash + 1, spec.data() + spec.size(), last);
                ok = e2 == std::errc() && p2 == spec.data() + spec.size();
            }
            last = std::min<uint64_t>(last, content.size() - 1);
            ok = ok && first <= last;
        }
        if (ok) {
            r.status = 206;
            r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                        "/" + std::to_string(content.size()));
            r.body = content.substr(first, last - first + 1);
            return r;
        }
        r.status = 416;
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(content.size()));
        return r;
    }
    r.body = std::move(content);
    return r;
}

FakeReply FakeReply::chunked(std::string body, std::size_t pieceSize) {
    FakeReply r;
    r.body = std::move(body);
    r.framing = Framing::Chunked;
    r.pieceSize = pieceSize;
    return r;
}

FakeReply FakeReply::cutShort(std::string sent, uint64_t declared) {
    FakeReply r;
    r.body = std::move(sent);
    r.declaredLength = declared;
    return r;
}

FakeReply FakeReply::stalled(std::string sent, std::optional<uint64_t> declared) {
    FakeReply r;
    r.body = std::move(sent);
    if (declared) {
        r.declaredLength = declared;
    } else {
        r.framing = Framing::Chunked;
    }
    r.stallAfterBody = true;
    return r;
}

FakeReply FakeReply::never() {
    FakeReply r;
    r.neverAnswer = true;
    return r;
}

FakeReply FakeReply::endlessBody(std::optional<uint64_t> declared) {
    FakeReply r;
    r.endless = true;
    r.pieceSize = 64 * 1024;
    if (declared) {
        r.declaredLength = declared;
    } else {
        r.framing = Framing::Chunked;
    }
    return r;
}

// ---- the server ------------------------------------------------------------------------------

struct FakeHttpServer::Impl {
    Scheme scheme;
    std::unique_ptr<ssl::context> tls;  // outlives every stream (destroyed after io)
    std::unique_ptr<asio::io_context> io;
    std::unique_ptr<tcp::acceptor> acceptor;
    int port = 0;
    std::thread thread;

    mutable std::mutex mu;
    std::map<std::string, FakeHandler> exact;
    std::map<std::string, FakeHandler> prefixes;
    FakeHandler fallback;
    std::vector<FakeRequest> log;
    std::atomic<std::size_t> connections{0};

    FakeHandler handlerFor(const std::string& path) const {
        std::lock_guard lock(mu);
        if (auto it = exact.find(path); it != exact.end()) return it->second;
        const FakeHandler* best = nullptr;
        std::size_t bestLen = 0;
        for (const auto& [prefix, handler] : prefixes) {
            if (path.starts_with(prefix) && (best == nullptr || prefix.size() >= bestLen)) {
                best = &handler;
                bestLen = prefix.size();
            }
        }
        if (best) return *best;
        return fallback;
    }

    FakeReply dispatch(const FakeRequest& request) {
        {
            std::lock_guard lock(mu);
            log.push_back(request);
        }
        FakeHandler handler = handlerFor(request.path);
        if (!handler) return FakeReply::text(404, "not found\n");
        try {
            return handler(request);
        } catch (const std::exception& e) {
            return FakeReply::text(500, std::string("handler threw: ") + e.what() + "\n");
        }
    }

    // Waits until the client goes away (or the server stops), reading and dropping anything.
    template <class Stream>
    asio::awaitable<void> hold(Stream& stream) {
        beast::get_lowest_layer(stream).expires_never();
        char scratch[1024];
        while (true) {
            error_code ec;
            co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
    }

    template <class Stream>
    asio::awaitable<bool> send(Stream& stream, std::string_view bytes) {
        error_code ec;
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
        co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) fail(ec, "write");
        co_return !ec;
    }

    template <class Stream>
    asio::awaitable<bool> pause(Stream& stream, std::chrono::milliseconds delay) {
        if (delay.count() <= 0) co_return true;
        asio::steady_timer timer(stream.get_executor(), delay);
        error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }

    // Writes one reply; true when the connection may carry another request.
    template <class Stream>
    asio::awaitable<bool> answer(Stream& stream, const FakeRequest& request, const FakeReply& reply, bool keepAlive) {
        if (reply.neverAnswer) {
            co_await hold(stream);
            co_return false;
        }
        bool head = request.method == "HEAD";
        if (!co_await send(stream, headBlock(reply, head))) co_return false;
        if (head) {
            if (reply.stallAfterBody) co_await hold(stream);
            co_return keepAlive && reply.framing != FakeReply::Framing::Close && !reply.stallAfterBody;
        }

        const bool chunked = reply.framing == FakeReply::Framing::Chunked;
        std::string filler;
        std::string_view body = reply.body;
        if (reply.endless && body.empty()) {
            filler.assign(64 * 1024, 'x');
            body = filler;
        }
        const std::size_t piece = reply.pieceSize > 0 ? reply.pieceSize : std::max<std::size_t>(body.size(), 1);
        bool first = true;
        do {
            for (std::size_t off = 0; off < body.size(); off += piece) {
                if (!first && !co_await pause(stream, reply.pieceDelay)) co_return false;
                first = false;
                std::string_view part = body.substr(off, piece);
                if (chunked) {
                    char size[32];
                    auto [end, ec] = std::to_chars(size, size + sizeof size, part.size(), 16);
                    (void)ec;
                    std::string framed(size, end);
                    framed += "\r\n";
                    framed += part;
                    framed += "\r\n";
                    if (!co_await send(stream, framed)) co_return false;
                } else if (!co_await send(stream, part)) {
                    co_return false;
                }
            }
        } while (reply.endless);

        if (reply.stallAfterBody) {
            co_await hold(stream);
            co_return false;
        }
        if (chunked && !co_await send(stream, "0\r\n\r\n")) co_return false;
        bool complete = reply.framing == FakeReply::Framing::Chunked ||
                        (reply.framing == FakeReply::Framing::Length &&
                         reply.declaredLength.value_or(reply.body.size()) == reply.body.size());
        co_return keepAlive && complete;
    }

    // One connection: read a request, answer it, repeat while the connection stays usable.
    template <class Stream>
    asio::awaitable<void> session(Stream stream) {
        beast::flat_buffer buffer;
        while (true) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
            error_code ec;
            co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return fail(ec, "read");

            auto message = parser.release();
            FakeRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            auto q = request.target.find('?');
            request.path = request.target.substr(0, q);
            if (q != std::string::npos) request.query = request.target.substr(q + 1);
            for (const auto& field : message) {
                request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            request.body = std::move(message.body());

            FakeReply reply = dispatch(request);
            if (!co_await answer(stream, request, reply, message.keep_alive())) break;
        }
        co_await close(stream);
    }

    asio::awaitable<void> close(beast::tcp_stream& stream) {
        error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
    }

    // Sends close_notify so that a close-delimited or cut-short body ends cleanly for the client.
    asio::awaitable<void> close(beast::ssl_stream<beast::tcp_stream>& stream) {
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
        error_code ec;
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        struct Count {
            std::atomic<std::size_t>& n;
            explicit Count(std::atomic<std::size_t>& c) : n(c) { ++n; }
            ~Count() { --n; }
        } count(connections);
        if (scheme == Scheme::Http) {
            co_await session(beast::tcp_stream(std::move(socket)));
            co_return;
        }
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        error_code ec;
        co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(ec, "handshake");
        co_await session(std::move(stream));
    }

    asio::awaitable<void> acceptLoop() {
        while (true) {
            error_code ec;
            tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return fail(ec, "accept");
            asio::co_spawn(*io, serve(std::move(socket)), asio::detached);
        }
    }
};

FakeHttpServer::FakeHttpServer(Scheme scheme) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.scheme = scheme;
    if (scheme == Scheme::Https) {
        const TestPki& pki = testPki();
        s.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        s.tls->use_certificate_chain(asio::buffer(pki.serverCertPem));
        s.tls->use_private_key(asio::buffer(pki.serverKeyPem), ssl::context::pem);
    }
    s.io = std::make_unique<asio::io_context>(1);
    s.acceptor = std::make_unique<tcp::acceptor>(*s.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s.port = s.acceptor->local_endpoint().port();
    asio::co_spawn(*s.io, s.acceptLoop(), asio::detached);
    s.thread = std::thread([io = s.io.get()] { io->run(); });
}

FakeHttpServer::~FakeHttpServer() {
    impl_->io->stop();
    impl_->thread.join();
    // Destroying the context destroys every suspended session, closing its connection.
    impl_->acceptor.reset();
    impl_->io.reset();
}

void FakeHttpServer::route(std::string path, FakeHandler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->exact[std::move(path)] = std::move(handler);
}

void FakeHttpServer::routePrefix(std::string prefix, FakeHandler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->prefixes[std::move(prefix)] = std::move(handler);
}

void FakeHttpServer::fallback(FakeHandler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->fallback = std::move(handler);
}

int FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::url() const {
    return std::string(impl_->scheme == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakeHttpServer::localhostUrl() const {
    return std::string(impl_->scheme == Scheme::Https ? "https" : "http") + "://localhost:" + std::to_string(impl_->port);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

std::size_t FakeHttpServer::requestCount(std::string_view path) const {
    std::lock_guard lock(impl_->mu);
    if (path.empty()) return impl_->log.size();
    return static_cast<std::size_t>(
        std::count_if(impl_->log.begin(), impl_->log.end(), [&](const FakeRequest& r) { return r.path == path; }));
}

void FakeHttpServer::clearRequests() {
    std::lock_guard lock(impl_->mu);
    impl_->log.clear();
}

std::size_t FakeHttpServer::openConnections() const { return impl_->connections.load(); }

}  // namespace tolvar::testing

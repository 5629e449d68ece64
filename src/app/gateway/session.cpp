#include "app/gateway/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/gateway/chat_page.hpp"
#include "app/gateway/classify.hpp"
#include "app/gateway/cut_memory.hpp"
#include "app/gateway/cut_plan.hpp"
#include "app/gateway/late_watches.hpp"
#include "app/gateway/link_key.hpp"
#include "app/gateway/proxy_server.hpp"
#include "app/gateway/request_framing.hpp"
#include "app/gateway/routes.hpp"
#include "app/gateway/trim.hpp"
#include "support/close_on_exec.hpp"
#include "support/process_log.hpp"

namespace tolvar::gateway {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using beast::error_code;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Retries after an overflow reply, each with a shorter conversation; then the last reply stands.
constexpr int kMaxTrimRetries = 3;

// Whether a reply's header leaves room for an overflow report: the statuses the server reports
// it with, and not an event stream (the server reports overflow before any event).
bool mayBeOverflow(const http::response_header<>& header) {
    const unsigned status = header.result_int();
    if (status != 400 && status != 500) return false;
    auto type = header.find(http::field::content_type);
    return type == header.end() || !beast::iequals(type->value().substr(0, 17), "text/event-stream");
}

// Errors that only say the peer went away or we closed the connection ourselves.
bool isNoise(const error_code& ec) {
    return ec == net::error::operation_aborted || ec == net::error::eof || ec == http::error::end_of_stream ||
           ec == net::error::connection_reset || ec == net::error::broken_pipe || ec == net::error::bad_descriptor ||
           ec == net::error::not_connected || ec == beast::error::timeout || ec == http::error::partial_message;
}

// The one place upstream failures are reported: a line on standard error, not the app's log.
void fail(const error_code& ec, std::string_view what) {
    if (ec == net::error::operation_aborted) return;
    std::string line = "http: proxy error: ";
    line += what;
    line += ": ";
    line += ec.message();
    processLog(line);
}

// A kept upstream connection the server had already closed fails before any reply byte;
// such a request never reached the server and may be sent again on a new connection.
bool staleConnection(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
           ec == net::error::broken_pipe;
}

// Beast reads only as much as a buffer has room for, at least 512 bytes: without room a 1 MiB
// reply would take some two thousand reads. Reads from the inference server get this much room,
// kept by the session from one exchange to the next.
constexpr std::size_t kUpstreamReadSize = 16 * 1024;

// Beast's header limit beyond ours (see serve()).
constexpr std::size_t kHeaderLimitRoom = 1024;

// Room for a read of a request body.
constexpr std::size_t kBodyReadSize = 64 * 1024;

// What the inference server's reply may leave in the buffer unparsed at once: its header (the
// parser's own limit of 8 KiB) or a chunked body's trailers, each beside one read.
constexpr std::size_t kUpstreamBufferLimit = (64 * 1024) + kUpstreamReadSize;

// A request body still to come gets room for large reads; the room goes once the body is in.
void makeRoomForBody(beast::flat_buffer& buffer, const GuardedRequestParser<http::string_body>& parser) {
    if (parser.is_done()) return;
    auto remaining = parser.content_length();
    if (remaining && *remaining <= buffer.size()) return;  // all of it is in hand already
    buffer.reserve(kBodyReadSize);
}

// Parses into the body buffer what is already in hand, without waiting for more: pieces that
// arrived together leave together, in one write instead of one each.
error_code parseBuffered(GuardedResponseParser<http::buffer_body>& parser, beast::flat_buffer& buffer) {
    while (!parser.is_done() && buffer.size() > 0 && parser.get().body().size > 0) {
        error_code ec;
        std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_more || ec == http::error::need_buffer) break;
        if (ec) return ec;
        if (used == 0) break;
    }
    return {};
}

// Without a key (tests of the forwarding alone) every public route is open, and every request
// counts as one that showed the key.
Verdict admit(const LinkKey* key, const http::request_header<>& request) {
    if (key) return key->check(request.method(), request.target(), request);
    auto target = publicTarget(request.method(), originForm(request.target()));
    return target ? Verdict{Verdict::Kind::forward, *target, true} : Verdict{Verdict::Kind::refuse, {}, true};
}

// A browser-based client may read what the server answers, whatever page it runs in: the key,
// not the page's origin, is what lets it in.
void allowAnyOrigin(http::fields& fields) {
    if (fields.find(http::field::access_control_allow_origin) == fields.end()) {
        fields.set(http::field::access_control_allow_origin, "*");
    }
}

bool expectsContinue(const http::request_header<>& header) {
    auto it = header.find(http::field::expect);
    return it != header.end() && beast::iequals(it->value(), "100-continue");
}

// True when the client closed its side or the connection broke; false while it is open (or has
// already sent more bytes, which says nothing about whether it still waits).
bool hungUp(tcp::socket& socket) {
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void setUpstreamOptions(tcp::socket& socket, std::chrono::seconds keepAlive) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    socket.set_option(net::socket_base::keep_alive(true), ec);
    int secs = static_cast<int>(keepAlive.count());
    int fd = socket.native_handle();
#if defined(TCP_KEEPIDLE)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
#elif defined(TCP_KEEPALIVE)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &secs, sizeof secs);
#endif
#if defined(TCP_KEEPINTVL)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
}

}  // namespace

Session::Session(ProxyServer& server, UpstreamPool& pool, LateWatches& lateWatches, beast::tcp_stream client)
    : server_(server),
      pool_(pool),
      lateWatches_(lateWatches),
      client_(std::move(client)),
      acceptedAt_(std::chrono::steady_clock::now()) {
    // The parser keeps in the buffer what it has not taken yet: a header, or a chunk's size line,
    // which has no limit of its own (an extension, or a quoted string that never closes, can run
    // on for as long as the client sends). Past this the read fails and the request is refused.
    buffer_.max_size(server_.config().limits.maxHeaderBytes + kBodyReadSize);
    upstreamBuffer_.max_size(kUpstreamBufferLimit);
    error_code ec;
    auto remote = client_.socket().remote_endpoint(ec);
    if (!ec) clientAddress_ = remote.address().to_string();
}

Session::~Session() { server_.forget(this, bytesRead_); }

net::awaitable<void> Session::run(std::shared_ptr<Session> self) { co_await self->serve(); }

void Session::closeIfIdle() {
    if (idle_) client_.close();
}

void Session::close() {
    client_.close();
    if (exchanging_) {
        error_code ec;
        exchanging_->close(ec);
    }
}

net::awaitable<void> Session::serve() {
    const auto& limits = server_.config().limits;
    for (bool first = true;; first = false) {
        // Wait for the next request to begin; a kept-alive connection idles only so long.
        if (!co_await awaitRequest(first)) break;

        // Read its header within the read-header limit.
        RequestHead head;
        // Beast counts its limit for the request line and the fields apart, and while a header
        // is still arriving it gives up a little early: it gets some room, and the limit is
        // held here, on the header's whole size, the same however the bytes arrive.
        head.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes + kHeaderLimitRoom));
        // A declared length over the cap fails right here: the body is refused before any of it is read.
        head.body_limit(limits.maxBodyBytes);
        const std::size_t held = buffer_.size();
        auto [ec, parsed] = co_await http::async_read_header(client_, buffer_, head, use_tuple);
        bytesRead_ += parsed + buffer_.size() - held;
        if (ec == http::error::body_limit) co_return co_await turnAwayWith(http::status::payload_too_large, 11);
        if (ec == http::error::header_limit) co_return co_await refuse(http::status::request_header_fields_too_large, 11);
        if (ec && !isNoise(ec)) co_return co_await refuse(http::status::bad_request, 11);
        if (ec) break;
        if (parsed > limits.maxHeaderBytes) co_return co_await refuse(http::status::request_header_fields_too_large, 11);
        if (!acceptableFraming(head.get())) co_return co_await refuse(http::status::bad_request, head.get().version());

        // Judge it by its header alone: a request that will not be forwarded has none of its
        // body read, nor held.
        Verdict verdict = admit(server_.hooks().linkKey, head.get());
        keyShown_ = keyShown_ || verdict.keyed;
        if (verdict.kind != Verdict::Kind::forward && !head.is_done()) co_return co_await turnAway(verdict.kind, head.get());
        BodyBudget::Share share;
        if (!head.is_done()) {
            auto taken = server_.bodies().take(head.content_length().value_or(0));
            if (!taken) co_return co_await turnAwayWith(http::status::service_unavailable, head.get().version());
            share = std::move(*taken);
        }

        // Read the whole body.
        auto request = co_await readRequest(head, share);
        if (!request) break;

        // Answer it from upstream.
        // The target to forward is a tail of the request's own: pointed into the request, which
        // holds the header now.
        const std::string_view target = request->target();
        verdict.target = target.substr(target.size() - verdict.target.size());
        bool keepAlive = request->keep_alive();
        if (!co_await handle(*request, verdict, keepAlive) || server_.closing()) break;
    }
    // Say goodbye politely: the peer reads what was sent before it sees the end.
    error_code ec;
    client_.socket().shutdown(tcp::socket::shutdown_send, ec);
    client_.close();
}

net::awaitable<bool> Session::awaitRequest(bool first) {
    const auto& limits = server_.config().limits;
    if (server_.closing()) co_return false;
    if (buffer_.size() == 0) {
        idle_ = true;
        if (first) {
            client_.expires_at(acceptedAt_ + limits.readHeaderTimeout);
        } else {
            client_.expires_after(limits.idleTimeout);
        }
        auto [ec, n] = co_await client_.async_read_some(buffer_.prepare(4096), use_tuple);
        idle_ = false;
        if (ec) co_return false;
        buffer_.commit(n);
        bytesRead_ += n;
    }
    if (!first) client_.expires_after(limits.readHeaderTimeout);
    co_return true;
}

net::awaitable<std::optional<Session::Request>> Session::readRequest(RequestHead& head, BodyBudget::Share& share) {
    const auto& limits = server_.config().limits;
    std::optional<http::fields> headerAsRead;
    if (head.chunked()) headerAsRead.emplace(head.get());
    GuardedRequestParser<http::string_body> parser(std::move(head));
    parser.body_limit(limits.maxBodyBytes);
    client_.expires_never();
    makeRoomForBody(buffer_, parser);
    if (expectsContinue(parser.get()) && !parser.is_done()) {
        http::response<http::empty_body> goOn(http::status::continue_, 11);
        client_.expires_after(limits.writeTimeout);
        auto [ec, _] = co_await http::async_write(client_, goOn, use_tuple);
        client_.expires_never();
        if (ec) co_return std::nullopt;
    }
    // The body may take its time as long as it keeps coming.
    error_code ec;
    bool overBudget = false;
    while (!parser.is_done() && !ec) {
        client_.expires_after(limits.bodyIdleTimeout);
        const std::size_t held = buffer_.size();
        std::size_t parsed = 0;
        std::tie(ec, parsed) = co_await http::async_read_some(client_, buffer_, parser, use_tuple);
        bytesRead_ += parsed + buffer_.size() - held;
        // A chunked body declares no length: its share grows with it, at most one read ahead.
        if (!share.growTo(parser.get().body().size())) {
            overBudget = true;
            break;
        }
    }
    client_.expires_never();
    if (overBudget) {
        co_await turnAwayWith(http::status::service_unavailable, parser.get().version());
        co_return std::nullopt;
    }
    if (ec == http::error::body_limit) {
        co_await turnAwayWith(http::status::payload_too_large, parser.get().version());
        co_return std::nullopt;
    }
    // A trailer field too long to keep, or too many of them.
    if (ec == http::error::header_limit) {
        co_await refuse(http::status::request_header_fields_too_large, parser.get().version());
        co_return std::nullopt;
    }
    // A client that went away or stalled mid-body has nobody left to answer: nothing is forwarded.
    if (ec && isNoise(ec)) co_return std::nullopt;
    // A body whose framing is broken (a chunk size that is no number, an extension that never
    // ends) is no request at all: none is forwarded, and nothing after it on this connection
    // can be told apart from its remains.
    if (ec) {
        co_await refuse(http::status::bad_request, parser.get().version());
        co_return std::nullopt;
    }
    // An idle connection keeps only a small buffer.
    if (buffer_.size() == 0 && buffer_.capacity() > 4096) buffer_.shrink_to_fit();
    auto request = parser.release();
    if (headerAsRead) dropTrailers(request.base(), std::move(*headerAsRead));
    co_return request;
}

net::awaitable<bool> Session::handle(Request& request, const Verdict& verdict, bool keepAlive) {
    const auto method = request.method();
    const auto version = request.version();
    if (verdict.kind == Verdict::Kind::preflight) co_return co_await writePreflight(version, keepAlive);
    if (verdict.kind == Verdict::Kind::page) co_return co_await writePage(method, version, verdict.target, keepAlive);
    // A connection that never showed the key is not kept: it would only hold a descriptor.
    if (verdict.kind != Verdict::Kind::forward) co_return co_await writeNotFound(method, version, keepAlive && keyShown_);
    UpstreamRequest upstream(request.base(), verdict.target, clientAddress_, server_.config().configuredUpstreamPort);
    upstream.setBody(std::move(request.body()));
    const bool stream = isStreamRequest(upstream.body());
    Cut cut;
    co_await applyRememberedCut(upstream, cut);

    // Ask, and while the reply says the conversation overflowed, ask again with fewer messages.
    // A streamed reply goes out as it comes unless its header says it may be an overflow; then,
    // like every buffered reply, it is read whole first. Nothing of it has reached the client.
    BufferedReply recorded;
    for (int retries = 0;; ++retries) {
        std::optional<Upstream> conn;
        std::optional<ReplyHead> head;
        const bool sent = co_await sendRequest(upstream, conn, head);
        if (clientGone_) co_return false;
        if (!sent) {
            recorded.writeHeader(static_cast<unsigned>(http::status::bad_gateway));
            break;
        }
        if (stream && !mayBeOverflow(head->get())) co_return co_await relay(version, *conn, *head, keepAlive);
        recorded = co_await readReply(*conn, *head);
        if (clientGone_) co_return false;
        if (retries == kMaxTrimRetries || !isOverflowReply(recorded.code, recorded.body)) break;
        auto trimmed = co_await trimForRetry(upstream.body(), recorded.body, cut);
        if (!trimmed) break;
        upstream.setBody(std::move(*trimmed));
    }
    co_return co_await writeRecorded(method, version, std::move(recorded), keepAlive);
}

net::awaitable<void> Session::applyRememberedCut(UpstreamRequest& upstream, Cut& cut) {
    CutMemory& memory = server_.cuts();
    // Until the gateway has cut some conversation, no request is decoded for this.
    if (memory.empty() || upstream.method() != http::verb::post || upstream.body().empty()) co_return;
    const GatewayHooks& hooks = server_.hooks();
    const double mark = server_.config().cutMark;
    const std::string& body = upstream.body();
    // Decoding a long conversation takes a while: not on this loop (as trimming below).
    auto [shorter, dropped] = co_await net::co_spawn(
        server_.worker(),
        [&]() -> net::awaitable<std::pair<std::optional<std::string>, std::size_t>> {
            auto conversation = Conversation::read(body);
            if (!conversation) co_return std::pair{std::nullopt, 0};
            const ConversationFacts& facts = conversation->facts();
            auto remembered = memory.find(facts.key);
            if (!remembered) co_return std::pair{std::nullopt, 0};
            const int launched = hooks.contextSize ? hooks.contextSize() : 0;
            const int64_t budget = cutBudget(launched, remembered->tokensPerByte, remembered->contextTokens);
            auto at = cutFromMemory(facts, *remembered, budget, mark);
            if (!at) co_return std::pair{std::nullopt, 0};
            if (*at != remembered->dropped) {
                RememberedCut moved = *remembered;
                moved.dropped = *at;
                moved.lastDropped = facts.digests[*at - 1];
                memory.remember(facts.key, moved);
            }
            co_return std::pair{conversation->without(*at), *at};
        },
        net::use_awaitable);
    if (!shorter) co_return;
    cut.original = body;
    cut.dropped = dropped;
    upstream.setBody(std::move(*shorter));
}

net::awaitable<std::optional<std::string>> Session::trimForRetry(const std::string& body, const std::string& reply,
                                                                 Cut& cut) {
    const auto counts = overflowCounts(reply);
    const GatewayHooks& hooks = server_.hooks();
    CutMemory& memory = server_.cuts();
    const double mark = server_.config().cutMark;
    // Always cut the client's own conversation, so the place is counted in its messages.
    const std::string& original = cut.original.empty() ? body : cut.original;
    const std::size_t sentDropped = cut.dropped;
    // Decoding and re-encoding a long conversation takes a while: not on this loop, whose other
    // connections would wait for it.
    auto [trimmed, dropped] = co_await net::co_spawn(
        server_.worker(),
        [&]() -> net::awaitable<std::pair<std::optional<std::string>, std::size_t>> {
            auto conversation = Conversation::read(original);
            if (!conversation) co_return std::pair{std::nullopt, 0};
            const ConversationFacts& facts = conversation->facts();
            const int launched = hooks.contextSize ? hooks.contextSize() : 0;
            // What a byte cost, from the server's counts for what was sent; without them the
            // byte budget of the launched context alone.
            double perByte = 0;
            int64_t contextTokens = 0;
            if (counts) {
                if (auto cost = tokensPerByte(counts->promptTokens, counts->contextTokens, keptBytes(facts, sentDropped))) {
                    perByte = *cost;
                    contextTokens = counts->contextTokens;
                }
            }
            auto at = cutAtMark(facts, cutBudget(launched, perByte, contextTokens), mark, sentDropped);
            if (!at) co_return std::pair{std::nullopt, 0};
            memory.remember(facts.key, RememberedCut{*at, facts.digests[*at - 1], perByte, contextTokens});
            co_return std::pair{conversation->without(*at), *at};
        },
        net::use_awaitable);
    if (!trimmed || *trimmed == body) co_return std::nullopt;
    if (cut.original.empty()) cut.original = body;
    cut.dropped = dropped;
    co_return std::move(trimmed);
}

net::awaitable<bool> Session::writeRecorded(http::verb method, unsigned version, BufferedReply&& recorded,
                                            bool keepAlive) {
    keepAlive = keepAlive && !server_.closing();
    const std::string head = bufferedReplyHead(recorded, version, method, keepAlive);
    co_return co_await writeReply(head, recorded.body, keepAlive);
}

net::awaitable<bool> Session::writePage(http::verb method, unsigned version, std::string_view target, bool keepAlive) {
    const EmbeddedFile* file = findChatPageFile(target);
    if (!file) co_return co_await writeNotFound(method, version, keepAlive);
    keepAlive = keepAlive && !server_.closing();
    const std::string head = chatPageHead(*file, version, keepAlive);
    co_return co_await writeReply(head, method == http::verb::head ? std::string_view() : file->bytes, keepAlive);
}

net::awaitable<bool> Session::writeReply(std::string_view head, std::string_view body, bool keepAlive) {
    const std::array<net::const_buffer, 2> reply{net::buffer(head), net::buffer(body)};
    client_.expires_after(server_.config().limits.writeTimeout);
    auto [ec, _] = co_await net::async_write(client_, reply, use_tuple);
    client_.expires_never();
    co_return !ec && keepAlive;
}

net::awaitable<bool> Session::writeNotFound(http::verb method, unsigned version, bool keepAlive) {
    BufferedReply recorded;
    recorded.writeHeader(static_cast<unsigned>(http::status::not_found));
    recorded.header.set(http::field::content_type, "application/json; charset=utf-8");
    recorded.write(std::string_view(R"({"error":{"code":404,"message":"Not Found","type":"not_found_error"}})"));
    co_return co_await writeRecorded(method, version, std::move(recorded), keepAlive);
}

net::awaitable<bool> Session::writePreflight(unsigned version, bool keepAlive) {
    BufferedReply recorded;
    recorded.writeHeader(static_cast<unsigned>(http::status::no_content));
    recorded.header.set(http::field::access_control_allow_origin, "*");
    recorded.header.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
    recorded.header.set(http::field::access_control_allow_headers, "Authorization, Content-Type");
    recorded.header.set(http::field::access_control_max_age, "86400");
    co_return co_await writeRecorded(http::verb::options, version, std::move(recorded), keepAlive);
}

net::awaitable<bool> Session::sendRequest(const UpstreamRequest& upstream, std::optional<Upstream>& conn,
                                          std::optional<ReplyHead>& head) {
    const uint16_t port = server_.liveUpstreamPort();
    auto where = [port] { return "127.0.0.1:" + std::to_string(port); };
    for (int attempt = 0;; ++attempt) {
        error_code ec = net::error::connection_refused;
        conn.reset();
        // Port 0: no server of ours listens (not yet, or no more). Whatever else may be
        // listening on its port is never asked.
        if (port != 0) {
            if (auto opened = co_await openUpstream(port, ec)) conn.emplace(std::move(*opened));
        }
        if (!conn) {
            fail(ec, port != 0 ? "dial tcp " + where() : std::string("dial tcp: the inference server is not listening"));
            co_return false;
        }
        watchClient(conn->socket);
        std::tie(ec, std::ignore) = co_await net::async_write(conn->socket, upstream.buffers(), use_tuple);

        auto& buffer = upstreamBuffer_;
        buffer.clear();
        buffer.reserve(kUpstreamReadSize);
        head.emplace();
        if (upstream.method() == http::verb::head) head->skip(true);
        if (!ec) std::tie(ec, std::ignore) = co_await http::async_read_header(conn->socket, buffer, *head, use_tuple);
        // A status below 100 has no three-digit form the client's parser would take: no reply.
        if (!ec && head->get().result_int() < 100) ec = http::error::bad_status;
        if (!ec) co_return true;  // still watching the client: the caller reads the rest
        stopWatching();
        if (clientGone_) co_return false;
        if (conn->reused && attempt == 0 && !head->got_some() && staleConnection(ec)) continue;
        fail(ec, "round trip to " + where());
        co_return false;
    }
}

net::awaitable<BufferedReply> Session::readReply(Upstream& conn, ReplyHead& head) {
    BufferedReply recorded;
    auto& buffer = upstreamBuffer_;
    GuardedResponseParser<http::string_body> parser(std::move(head));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    if (!parser.is_done()) std::tie(ec, std::ignore) = co_await http::async_read(conn.socket, buffer, parser, use_tuple);
    stopWatching();
    if (clientGone_) co_return recorded;
    if (ec) {
        fail(ec, "read response body");
        recorded.writeHeader(static_cast<unsigned>(http::status::bad_gateway));
        co_return recorded;
    }
    auto& reply = parser.get();
    if (reply.keep_alive() && buffer.size() == 0) keep(conn);
    recorded.writeHeader(reply.result_int());
    recorded.headerMap() = std::move(static_cast<http::fields&>(reply));  // the header ends here
    removeHopByHopHeaders(recorded.headerMap());
    allowAnyOrigin(recorded.headerMap());
    recorded.write(std::move(reply.body()));
    co_return recorded;
}

// The stream path: status and headers go out at once, then every piece of the body the moment
// it arrives. Nothing is kept.
net::awaitable<bool> Session::relay(unsigned version, Upstream& conn, ReplyHead& head, bool keepAlive) {
    error_code ec;
    auto& buffer = upstreamBuffer_;
    GuardedResponseParser<http::buffer_body> parser(std::move(head));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());

    // Relay the status and the headers at once.
    auto& reply = parser.get();
    http::response<http::buffer_body> res;
    res.version(version);
    res.result(reply.result_int());
    for (auto& field : reply) res.insert(field.name(), canonicalHeaderName(field.name_string()), field.value());
    removeHopByHopHeaders(res.base());
    allowAnyOrigin(res.base());
    if (!parser.is_done()) {
        if (auto length = parser.content_length()) {
            res.content_length(*length);
        } else if (version >= 11) {
            res.chunked(true);
        } else {
            keepAlive = false;  // the end of the connection marks the end of the body
        }
    }
    keepAlive = keepAlive && !server_.closing();
    res.keep_alive(keepAlive);
    res.body().data = nullptr;
    res.body().more = !parser.is_done();
    http::response_serializer<http::buffer_body> serializer(res);
    // A client that stops reading is given up after a while; until then the next piece waits
    // upstream, not here.
    const auto writeTimeout = server_.config().limits.writeTimeout;
    client_.expires_after(writeTimeout);
    std::tie(ec, std::ignore) = co_await http::async_write_header(client_, serializer, use_tuple);
    client_.expires_never();
    if (ec) {
        stopWatching();
        co_return false;
    }

    // Then write every piece of the body as soon as it arrives.
    while (!parser.is_done()) {
        reply.body().data = relayBuffer_.data();
        reply.body().size = relayBuffer_.size();
        std::tie(ec, std::ignore) = co_await http::async_read_some(conn.socket, buffer, parser, use_tuple);
        if (ec == http::error::need_buffer) ec = {};
        if (!ec) ec = parseBuffered(parser, buffer);
        if (ec) {
            // The upstream broke off mid-reply: end the client's reply the only honest way.
            stopWatching();
            if (!clientGone_) fail(ec, "read response body");
            client_.close();
            co_return false;
        }
        std::size_t got = relayBuffer_.size() - reply.body().size;
        if (got == 0 && !parser.is_done()) continue;
        res.body().data = got ? relayBuffer_.data() : nullptr;
        res.body().size = got;
        res.body().more = !parser.is_done();
        client_.expires_after(writeTimeout);
        std::tie(ec, std::ignore) = co_await http::async_write(client_, serializer, use_tuple);
        client_.expires_never();
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            stopWatching();
            co_return false;  // the client went away; dropping the upstream connection cancels it
        }
    }
    if (!serializer.is_done()) {
        res.body().data = nullptr;
        res.body().size = 0;
        res.body().more = false;
        client_.expires_after(writeTimeout);
        std::tie(ec, std::ignore) = co_await http::async_write(client_, serializer, use_tuple);
        client_.expires_never();
        if (ec == http::error::need_buffer) ec = {};
    }
    stopWatching();
    if (ec || clientGone_) co_return false;
    if (reply.keep_alive() && buffer.size() == 0) keep(conn);
    co_return keepAlive;
}

net::awaitable<std::optional<Session::Upstream>> Session::openUpstream(uint16_t port, error_code& ec) {
    const auto& limits = server_.config().limits;
    if (auto kept = pool_.take()) co_return Upstream{std::move(*kept), true};
    beast::tcp_stream stream(client_.get_executor());
    stream.expires_after(limits.upstreamConnectTimeout);
    tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
    // Opened here, not by the connect, to be close-on-exec before the connection exists.
    stream.socket().open(endpoint.protocol(), ec);
    if (ec) co_return std::nullopt;
    setCloseOnExec(stream.socket().native_handle());
    std::tie(ec) = co_await stream.async_connect(endpoint, use_tuple);
    stream.expires_never();
    if (ec) co_return std::nullopt;
    setUpstreamOptions(stream.socket(), limits.upstreamKeepAlive);
    co_return Upstream{stream.release_socket(), false};
}

void Session::keep(Upstream& upstream) { pool_.put(std::move(upstream.socket)); }

net::awaitable<void> Session::turnAway(Verdict::Kind verdict, const http::request_header<>& header) {
    if (verdict == Verdict::Kind::preflight) {
        co_await writePreflight(header.version(), false);
    } else {
        co_await writeNotFound(header.method(), header.version(), false);
    }
    closeUnread();
}

net::awaitable<void> Session::turnAwayWith(http::status status, unsigned version) {
    co_await writeSimple(status, version, false);
    closeUnread();
}

void Session::closeUnread() {
    // The answer is on its way; a client still sending may see the connection reset once it
    // has it (what it sends is not read), which is what it asked for by not waiting.
    error_code ec;
    client_.socket().shutdown(tcp::socket::shutdown_send, ec);
    client_.close();
}

net::awaitable<void> Session::refuse(http::status status, unsigned version) {
    co_await writeSimple(status, version, false);
    // Let the client read the refusal: stop sending, then discard what it still sends for a
    // moment instead of resetting the connection under it.
    error_code ec;
    client_.socket().shutdown(tcp::socket::shutdown_send, ec);
    client_.expires_after(std::chrono::milliseconds(500));
    for (std::size_t drained = 0; drained < (std::size_t{256} << 10);) {
        auto [rec, n] = co_await client_.async_read_some(net::buffer(relayBuffer_), use_tuple);
        if (rec) break;
        drained += n;
        bytesRead_ += n;
    }
    client_.close();
}

net::awaitable<bool> Session::writeSimple(http::status status, unsigned version, bool keepAlive) {
    http::response<http::string_body> res(status, version);
    keepAlive = keepAlive && !server_.closing();
    res.keep_alive(keepAlive);
    res.content_length(0);
    client_.expires_after(server_.config().limits.writeTimeout);
    auto [ec, _] = co_await http::async_write(client_, res, use_tuple);
    client_.expires_never();
    co_return !ec && keepAlive;
}

void Session::watchClient(tcp::socket& upstream) {
    exchanging_ = &upstream;
    lateWatches_.add(shared_from_this(), ++watchGeneration_);
}

void Session::watchLate(uint64_t exchange) {
    if (exchange != watchGeneration_ || !exchanging_ || watching_) return;
    watching_ = true;
    client_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), exchange](error_code ec) {
        if (ec || exchange != self->watchGeneration_ || !self->exchanging_) return;
        self->watching_ = false;
        if (hungUp(self->client_.socket())) {
            self->clientGone_ = true;
            error_code ignored;
            self->exchanging_->close(ignored);
        }
    });
}

void Session::stopWatching() {
    exchanging_ = nullptr;
    ++watchGeneration_;
    if (!watching_) return;
    watching_ = false;
    error_code ec;
    client_.socket().cancel(ec);
}

}  // namespace tolvar::gateway

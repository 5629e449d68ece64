#include "app/gateway/session.hpp"

#include <sys/socket.h>

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/gateway/chat_page.hpp"
#include "app/gateway/classify.hpp"
#include "app/gateway/conversation_cut.hpp"
#include "app/gateway/proxy_server.hpp"
#include "app/gateway/request_framing.hpp"
#include "app/gateway/routes.hpp"

namespace tolvar::gateway {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using beast::error_code;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Retries after an overflow reply, each with a shorter conversation; then the last reply stands.
constexpr int kMaxTrimRetries = 3;

// Beast's header limit beyond ours (see readHead()).
constexpr std::size_t kHeaderLimitRoom = 1024;

// Room for a read of a request body.
constexpr std::size_t kBodyReadSize = 64 * 1024;

// A request whose body does not fit beside the bodies in flight (BodyBudget).
const error_code kOverBudget = make_error_code(boost::system::errc::no_buffer_space);

// Errors that only say the peer went away or we closed the connection ourselves.
bool isNoise(const error_code& ec) {
    return ec == net::error::operation_aborted || ec == net::error::eof || ec == http::error::end_of_stream ||
           ec == net::error::connection_reset || ec == net::error::broken_pipe || ec == net::error::bad_descriptor ||
           ec == net::error::not_connected || ec == beast::error::timeout || ec == http::error::partial_message;
}

// A request body still to come gets room for large reads; the room goes once the body is in.
void makeRoomForBody(beast::flat_buffer& buffer, const GuardedRequestParser<http::string_body>& parser) {
    if (parser.is_done()) return;
    auto remaining = parser.content_length();
    if (remaining && *remaining <= buffer.size()) return;  // all of it is in hand already
    buffer.reserve(kBodyReadSize);
}

// Without a key (tests of the forwarding alone) every public route is open, and every request
// counts as one that showed the key.
Verdict admit(const LinkKey* key, const http::request_header<>& request) {
    if (key) return key->check(request.method(), request.target(), request);
    auto target = publicTarget(request.method(), originForm(request.target()));
    return target ? Verdict{Verdict::Kind::forward, *target, true} : Verdict{Verdict::Kind::refuse, {}, true};
}

bool expectsContinue(const http::request_header<>& header) {
    auto it = header.find(http::field::expect);
    return it != header.end() && beast::iequals(it->value(), "100-continue");
}

}  // namespace

Session::Session(ProxyServer& server, UpstreamPool& pool, LateWatches& lateWatches, beast::tcp_stream client)
    : server_(server),
      pool_(pool),
      client_(std::move(client)),
      watch_(*this, client_.socket(), lateWatches),
      acceptedAt_(std::chrono::steady_clock::now()) {
    // The parser keeps in the buffer what it has not taken yet: a header, or a chunk's size line,
    // which has no limit of its own (an extension, or a quoted string that never closes, can run
    // on for as long as the client sends). Past this the read fails and the request is refused.
    buffer_.max_size(server_.config().limits.maxHeaderBytes + kBodyReadSize);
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
    watch_.closeExchange();
}

net::awaitable<void> Session::serve() {
    for (bool first = true;; first = false) {
        // Wait for the next request to begin; a kept-alive connection idles only so long.
        if (!co_await awaitRequest(first)) break;

        // Read its header within the limits, and judge it by the header alone: a request that
        // will not be forwarded has none of its body read, nor held.
        RequestHead head;
        const error_code headFailed = co_await readHead(head);
        Verdict verdict = admit(server_.hooks().linkKey, head.get());
        ReplyTo to{head.get().method(), head.get().version(), false, verdict.allowsCors()};
        // A header that did not arrive whole may not have said its version.
        if (headFailed) co_return co_await fail(headFailed, {to.method, 11, false, to.cors});
        if (!acceptableFraming(head.get())) co_return co_await fail(http::error::bad_transfer_encoding, to);
        keyShown_ = keyShown_ || verdict.keyed;
        if (verdict.kind != Verdict::Kind::forward && !head.is_done()) {
            const OwnAnswer turnedAway = verdict.kind == Verdict::Kind::preflight ? preflightAnswer() : notFoundAnswer();
            co_await answer(turnedAway, to, AfterAnswer::close);
            co_return;
        }

        // Hold its body within the bodies' budget while it is read whole.
        BodyBudget::Share share;
        if (!head.is_done()) {
            auto taken = server_.bodies().take(head.content_length().value_or(0));
            if (!taken) co_return co_await fail(kOverBudget, to);
            share = std::move(*taken);
        }
        auto request = co_await readBody(head, share);
        if (!request) co_return co_await fail(request.error(), to);

        // Answer it. The target to forward is a tail of the request's own: pointed into the
        // request, which holds the header now.
        const std::string_view target = request->target();
        verdict.target = target.substr(target.size() - verdict.target.size());
        to.keepAlive = request->keep_alive();
        if (!co_await handle(*request, verdict, to) || server_.closing()) break;
    }
    hangUp();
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

net::awaitable<error_code> Session::readHead(RequestHead& head) {
    const auto& limits = server_.config().limits;
    // Beast counts its limit for the request line and the fields apart, and while a header is
    // still arriving it gives up a little early: it gets some room, and the limit is held here,
    // on the header's whole size, the same however the bytes arrive.
    head.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes + kHeaderLimitRoom));
    // A declared length over the cap fails right here: the body is refused before any of it is read.
    head.body_limit(limits.maxBodyBytes);
    const std::size_t held = buffer_.size();
    auto [ec, parsed] = co_await http::async_read_header(client_, buffer_, head, use_tuple);
    bytesRead_ += parsed + buffer_.size() - held;
    if (!ec && parsed > limits.maxHeaderBytes) ec = http::error::header_limit;
    co_return ec;
}

net::awaitable<std::expected<Session::Request, error_code>> Session::readBody(RequestHead& head,
                                                                              BodyBudget::Share& share) {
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
        // Whatever failed the write, nobody is left to answer.
        if (ec) co_return std::unexpected(net::error::operation_aborted);
    }
    // The body may take its time as long as it keeps coming.
    error_code ec;
    while (!parser.is_done() && !ec) {
        client_.expires_after(limits.bodyIdleTimeout);
        const std::size_t held = buffer_.size();
        std::size_t parsed = 0;
        std::tie(ec, parsed) = co_await http::async_read_some(client_, buffer_, parser, use_tuple);
        bytesRead_ += parsed + buffer_.size() - held;
        // A chunked body declares no length: its share grows with it, at most one read ahead.
        if (!share.growTo(parser.get().body().size())) ec = kOverBudget;
    }
    client_.expires_never();
    if (ec) co_return std::unexpected(ec);
    // An idle connection keeps only a small buffer.
    if (buffer_.size() == 0 && buffer_.capacity() > 4096) buffer_.shrink_to_fit();
    auto request = parser.release();
    if (headerAsRead) dropTrailers(request.base(), std::move(*headerAsRead));
    co_return request;
}

net::awaitable<bool> Session::handle(Request& request, const Verdict& verdict, const ReplyTo& to) {
    switch (verdict.kind) {
        case Verdict::Kind::forward:
            co_return co_await forward(request, verdict.target, to);
        case Verdict::Kind::preflight:
            co_return co_await answer(preflightAnswer(), to, AfterAnswer::keep);
        case Verdict::Kind::page:
            // No conditional operator inside the co_await: GCC 12 has evaluated both of its arms there.
            if (const EmbeddedFile* file = findChatPageFile(verdict.target)) {
                co_return co_await answer(chatPageAnswer(*file), to, AfterAnswer::keep);
            }
            co_return co_await answer(notFoundAnswer(), to, AfterAnswer::keep);
        case Verdict::Kind::refuse:
            break;
    }
    // A connection that never showed the key is not kept: it would only hold a descriptor.
    co_return co_await answer(notFoundAnswer(), {to.method, to.version, to.keepAlive && keyShown_, to.cors},
                              AfterAnswer::keep);
}

net::awaitable<bool> Session::forward(Request& request, std::string_view target, const ReplyTo& to) {
    UpstreamRequest upstream(request.base(), target, clientAddress_, server_.config().configuredUpstreamPort);
    upstream.setBody(std::move(request.body()));
    const bool stream = isStreamRequest(upstream.body());
    // A conversation the gateway cut before is cut at the same message again (cut_plan.hpp).
    ConversationCut cut(server_.cuts(), server_.hooks().contextSize, server_.config().cutMark, server_.worker());
    if (upstream.method() == http::verb::post) {
        if (auto shorter = co_await cut.remembered(upstream.body())) upstream.setBody(std::move(*shorter));
    }

    // Ask, and while the reply says the conversation overflowed, ask again with fewer messages.
    // A streamed reply goes out as it comes unless its header says it may be an overflow; then,
    // like every buffered reply, it is read whole first. Nothing of it has reached the client.
    const OwnAnswer badGateway = statusAnswer(http::status::bad_gateway);
    for (int retries = 0;; ++retries) {
        UpstreamExchange exchange(server_, pool_, watch_, room_, client_.get_executor());
        const bool sent = co_await exchange.send(upstream);
        if (watch_.clientGone()) co_return false;
        if (!sent) co_return co_await answer(badGateway, to, AfterAnswer::keep);
        if (stream && !exchange.mayBeOverflow()) co_return co_await exchange.relay(client_, to.version, to.keepAlive);
        auto reply = co_await exchange.readWhole();
        if (watch_.clientGone()) co_return false;
        if (!reply) co_return co_await answer(badGateway, to, AfterAnswer::keep);
        if (retries == kMaxTrimRetries || !isOverflowReply(reply->code, reply->body)) {
            co_return co_await writeBuffered(*reply, to);
        }
        auto trimmed = co_await cut.afterOverflow(upstream.body(), reply->body);
        if (!trimmed) co_return co_await writeBuffered(*reply, to);
        upstream.setBody(std::move(*trimmed));
    }
}

net::awaitable<bool> Session::answer(const OwnAnswer& answer, const ReplyTo& to, AfterAnswer after) {
    const bool keepAlive = after == AfterAnswer::keep && to.keepAlive && !server_.closing();
    const std::string head = ownAnswerHead(answer, to.version, to.cors, keepAlive);
    const std::string_view body = to.method == http::verb::head ? std::string_view() : answer.body;
    const bool goesOn = co_await writeReply(head, body, keepAlive);
    if (after == AfterAnswer::drain) co_await drain();
    // The answer is on its way; a client still sending may see the connection reset once it has
    // it (what it sends is not read), which is what it asked for by not waiting.
    if (after == AfterAnswer::close) hangUp();
    co_return goesOn;
}

net::awaitable<bool> Session::writeBuffered(BufferedReply& reply, const ReplyTo& to) {
    const bool keepAlive = to.keepAlive && !server_.closing();
    const std::string head = bufferedReplyHead(reply, to.version, to.method, keepAlive);
    co_return co_await writeReply(head, reply.body, keepAlive);
}

net::awaitable<bool> Session::writeReply(std::string_view head, std::string_view body, bool keepAlive) {
    const std::array<net::const_buffer, 2> reply{net::buffer(head), net::buffer(body)};
    client_.expires_after(server_.config().limits.writeTimeout);
    auto [ec, _] = co_await net::async_write(client_, reply, use_tuple);
    client_.expires_never();
    co_return !ec && keepAlive;
}

net::awaitable<void> Session::fail(error_code ec, const ReplyTo& to) {
    using http::status;
    // A client that went away or stalled has nobody left to answer: nothing is forwarded.
    if (isNoise(ec)) {
        hangUp();
    } else if (ec == http::error::body_limit) {
        co_await answer(statusAnswer(status::payload_too_large), to, AfterAnswer::close);
    } else if (ec == kOverBudget) {
        co_await answer(statusAnswer(status::service_unavailable), to, AfterAnswer::close);
    } else if (ec == http::error::header_limit) {
        // A header too large, or a trailer field too long to keep, or too many of them.
        co_await answer(statusAnswer(status::request_header_fields_too_large), to, AfterAnswer::drain);
    } else {
        // Framing that is broken (a chunk size that is no number, an extension that never ends)
        // is no request at all: none is forwarded, and nothing after it on this connection can
        // be told apart from its remains.
        co_await answer(statusAnswer(status::bad_request), to, AfterAnswer::drain);
    }
}

net::awaitable<void> Session::drain() {
    // Let the client read the refusal: stop sending, then discard what it still sends for a
    // moment instead of resetting the connection under it.
    error_code ec;
    client_.socket().shutdown(tcp::socket::shutdown_send, ec);
    client_.expires_after(std::chrono::milliseconds(500));
    for (std::size_t drained = 0; drained < (std::size_t{256} << 10);) {
        auto [rec, n] = co_await client_.async_read_some(net::buffer(room_.relay), use_tuple);
        if (rec) break;
        drained += n;
        bytesRead_ += n;
    }
    client_.close();
}

void Session::hangUp() {
    error_code ec;
    client_.socket().shutdown(tcp::socket::shutdown_send, ec);
    client_.close();
}

}  // namespace tolvar::gateway

#include "app/gateway/upstream_exchange.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <limits>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/gateway/client_watch.hpp"
#include "app/gateway/proxy_server.hpp"
#include "app/gateway/upstream_pool.hpp"
#include "support/close_on_exec.hpp"
#include "support/process_log.hpp"

namespace tolvar::gateway {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using beast::error_code;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Beast reads only as much as a buffer has room for, at least 512 bytes: without room a 1 MiB
// reply would take some two thousand reads. Reads from the inference server get this much room,
// kept by the session from one exchange to the next.
constexpr std::size_t kUpstreamReadSize = 16 * 1024;

// What the inference server's reply may leave in the buffer unparsed at once: its header (the
// parser's own limit of 8 KiB) or a chunked body's trailers, each beside one read.
constexpr std::size_t kUpstreamBufferLimit = (64 * 1024) + kUpstreamReadSize;

// A kept upstream connection the server had already closed fails before any reply byte;
// such a request never reached the server and may be sent again on a new connection.
bool staleConnection(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
           ec == net::error::broken_pipe;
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

// A browser-based client may read what the server answers, whatever page it runs in: the key,
// not the page's origin, is what lets it in.
void allowAnyOrigin(http::fields& fields) {
    if (fields.find(http::field::access_control_allow_origin) == fields.end()) {
        fields.set(http::field::access_control_allow_origin, "*");
    }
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

ExchangeRoom::ExchangeRoom() { buffer.max_size(kUpstreamBufferLimit); }

void reportUpstreamFailure(const error_code& ec, std::string_view what) {
    if (ec == net::error::operation_aborted) return;
    std::string line = "http: proxy error: ";
    line += what;
    line += ": ";
    line += ec.message();
    processLog(line);
}

UpstreamExchange::UpstreamExchange(ProxyServer& server, UpstreamPool& pool, ClientWatch& watch, ExchangeRoom& room,
                                   beast::tcp_stream::executor_type executor)
    : server_(server), pool_(pool), watch_(watch), room_(room), executor_(std::move(executor)) {}

net::awaitable<bool> UpstreamExchange::send(const UpstreamRequest& request) {
    const uint16_t port = server_.liveUpstreamPort();
    auto where = [port] { return "127.0.0.1:" + std::to_string(port); };
    for (int attempt = 0;; ++attempt) {
        error_code ec = net::error::connection_refused;
        bool reused = false;
        conn_.reset();
        // Port 0: no server of ours listens (not yet, or no more). Whatever else may be
        // listening on its port is never asked.
        if (port != 0) {
            if (auto opened = co_await open(port, reused, ec)) conn_.emplace(std::move(*opened));
        }
        if (!conn_) {
            reportUpstreamFailure(ec, port != 0 ? "dial tcp " + where()
                                                : std::string("dial tcp: the inference server is not listening"));
            co_return false;
        }
        watch_.begin(*conn_);
        std::tie(ec, std::ignore) = co_await net::async_write(*conn_, request.buffers(), use_tuple);

        auto& buffer = room_.buffer;
        buffer.clear();
        buffer.reserve(kUpstreamReadSize);
        head_.emplace();
        if (request.method() == http::verb::head) head_->skip(true);
        if (!ec) std::tie(ec, std::ignore) = co_await http::async_read_header(*conn_, buffer, *head_, use_tuple);
        // A status below 100 has no three-digit form the client's parser would take: no reply.
        if (!ec && head_->get().result_int() < 100) ec = http::error::bad_status;
        if (!ec) co_return true;  // still watching the client: the caller reads the rest
        watch_.end();
        if (watch_.clientGone()) co_return false;
        if (reused && attempt == 0 && !head_->got_some() && staleConnection(ec)) continue;
        reportUpstreamFailure(ec, "round trip to " + where());
        co_return false;
    }
}

bool UpstreamExchange::mayBeOverflow() const {
    const auto& header = head_->get();
    const unsigned status = header.result_int();
    if (status != 400 && status != 500) return false;
    auto type = header.find(http::field::content_type);
    return type == header.end() || !beast::iequals(type->value().substr(0, 17), "text/event-stream");
}

net::awaitable<std::optional<BufferedReply>> UpstreamExchange::readWhole() {
    GuardedResponseParser<http::string_body> parser(std::move(*head_));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    if (!parser.is_done()) std::tie(ec, std::ignore) = co_await http::async_read(*conn_, room_.buffer, parser, use_tuple);
    watch_.end();
    if (watch_.clientGone()) co_return std::nullopt;
    if (ec) {
        reportUpstreamFailure(ec, "read response body");
        co_return std::nullopt;
    }
    auto& reply = parser.get();
    keepIfClean(reply.keep_alive());
    BufferedReply whole;
    whole.writeHeader(reply.result_int());
    whole.headerMap() = std::move(static_cast<http::fields&>(reply));  // the header ends here
    removeHopByHopHeaders(whole.headerMap());
    allowAnyOrigin(whole.headerMap());
    whole.write(std::move(reply.body()));
    co_return whole;
}

net::awaitable<bool> UpstreamExchange::relay(beast::tcp_stream& client, unsigned version, bool keepAlive) {
    error_code ec;
    auto& buffer = room_.buffer;
    auto& room = room_.relay;
    GuardedResponseParser<http::buffer_body> parser(std::move(*head_));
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
    client.expires_after(writeTimeout);
    std::tie(ec, std::ignore) = co_await http::async_write_header(client, serializer, use_tuple);
    client.expires_never();
    if (ec) {
        watch_.end();
        co_return false;
    }

    // Then write every piece of the body as soon as it arrives.
    while (!parser.is_done()) {
        reply.body().data = room.data();
        reply.body().size = room.size();
        std::tie(ec, std::ignore) = co_await http::async_read_some(*conn_, buffer, parser, use_tuple);
        if (ec == http::error::need_buffer) ec = {};
        if (!ec) ec = parseBuffered(parser, buffer);
        if (ec) {
            // The upstream broke off mid-reply: end the client's reply the only honest way.
            watch_.end();
            if (!watch_.clientGone()) reportUpstreamFailure(ec, "read response body");
            client.close();
            co_return false;
        }
        std::size_t got = room.size() - reply.body().size;
        if (got == 0 && !parser.is_done()) continue;
        res.body().data = got ? room.data() : nullptr;
        res.body().size = got;
        res.body().more = !parser.is_done();
        client.expires_after(writeTimeout);
        std::tie(ec, std::ignore) = co_await http::async_write(client, serializer, use_tuple);
        client.expires_never();
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            watch_.end();
            co_return false;  // the client went away; dropping the upstream connection cancels it
        }
    }
    if (!serializer.is_done()) {
        res.body().data = nullptr;
        res.body().size = 0;
        res.body().more = false;
        client.expires_after(writeTimeout);
        std::tie(ec, std::ignore) = co_await http::async_write(client, serializer, use_tuple);
        client.expires_never();
        if (ec == http::error::need_buffer) ec = {};
    }
    watch_.end();
    if (ec || watch_.clientGone()) co_return false;
    keepIfClean(reply.keep_alive());
    co_return keepAlive;
}

net::awaitable<std::optional<tcp::socket>> UpstreamExchange::open(uint16_t port, bool& reused, error_code& ec) {
    const auto& limits = server_.config().limits;
    if (auto kept = pool_.take()) {
        reused = true;
        co_return std::move(*kept);
    }
    beast::tcp_stream stream(executor_);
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
    co_return stream.release_socket();
}

void UpstreamExchange::keepIfClean(bool replyKeepsAlive) {
    if (replyKeepsAlive && room_.buffer.size() == 0) pool_.put(std::move(*conn_));
}

}  // namespace tolvar::gateway

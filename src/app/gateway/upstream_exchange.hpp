#pragma once
// One exchange with the inference server on behalf of a client's request: a connection opened
// (or taken from the loop's pool), the request sent, the reply's header read; then the reply
// either read whole (the buffered path) or relayed to the client piece by piece as it comes (the
// stream path). A connection whose reply ended cleanly goes back to the pool; any other is
// dropped, which cancels what the server was doing for it.
//
// Thread safety: one per request, used only on its session's loop.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/gateway/forwarding.hpp"
#include "app/gateway/guarded_parser.hpp"

namespace tolvar::gateway {

class ClientWatch;
class ProxyServer;
class UpstreamPool;

// What the exchanges of one session reuse from one to the next: the buffer replies are read
// into, and the room each piece of a relayed body passes through.
struct ExchangeRoom {
    ExchangeRoom();
    boost::beast::flat_buffer buffer;
    std::array<char, 16 * 1024> relay{};
};

// The one place upstream failures are reported: "http: proxy error: <what>: <reason>" on
// standard error, not the app's log. A connection the gateway closed itself is no failure.
void reportUpstreamFailure(const boost::beast::error_code& ec, std::string_view what);

class UpstreamExchange {
public:
    UpstreamExchange(ProxyServer& server, UpstreamPool& pool, ClientWatch& watch, ExchangeRoom& room,
                     boost::beast::tcp_stream::executor_type executor);

    // Sends `request` to where the server listens now and reads the reply's header. False when
    // the server could not be reached (logged) or the client went away. From here until the
    // reply is taken, the client is watched: a hang-up drops the exchange.
    boost::asio::awaitable<bool> send(const UpstreamRequest& request);
    // Whether the reply's header leaves room for an overflow report: the statuses the server
    // reports it with, and not an event stream (the server reports overflow before any event).
    bool mayBeOverflow() const;
    // The rest of the reply, read whole; nothing when it breaks off (logged) or the client went
    // away.
    boost::asio::awaitable<std::optional<BufferedReply>> readWhole();
    // The stream path: status and headers go out to `client` at once, then every piece of the
    // body the moment it arrives. True when the client's connection goes on.
    boost::asio::awaitable<bool> relay(boost::beast::tcp_stream& client, unsigned version, bool keepAlive);

private:
    using ReplyHead = GuardedResponseParser<http::empty_body>;

    boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> open(uint16_t port, bool& reused,
                                                                             boost::beast::error_code& ec);
    // The connection goes back to the pool when its reply ended cleanly and left nothing behind.
    void keepIfClean(bool replyKeepsAlive);

    ProxyServer& server_;
    UpstreamPool& pool_;
    ClientWatch& watch_;
    ExchangeRoom& room_;
    boost::beast::tcp_stream::executor_type executor_;
    // Lives here, where the client watch can reach it until the exchange ends.
    std::optional<boost::asio::ip::tcp::socket> conn_;
    std::optional<ReplyHead> head_;
};

}  // namespace tolvar::gateway

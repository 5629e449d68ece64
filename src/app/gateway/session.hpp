#pragma once
// One client connection of the gateway: reads its requests one after another and answers each
// public one from the inference server, streamed or buffered, the chat page's files from memory
// (chat_page.hpp), and every other one 404 itself.
//
// Thread safety: a session lives on one event loop of the server, run by a single thread; every
// member is touched only there. The server reaches it through closeIfIdle() and close(), which it
// posts to that loop.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/gateway/body_budget.hpp"
#include "app/gateway/forwarding.hpp"
#include "app/gateway/guarded_parser.hpp"
#include "app/gateway/link_key.hpp"

namespace tolvar::gateway {

class LateWatches;
class ProxyServer;
class UpstreamPool;

class Session : public std::enable_shared_from_this<Session> {
public:
    // `pool` holds the idle upstream connections of the session's loop, `lateWatches` its
    // exchanges waiting to be watched.
    Session(ProxyServer& server, UpstreamPool& pool, LateWatches& lateWatches, boost::beast::tcp_stream client);
    ~Session();

    // Serves the connection until it closes. Keep the session alive while it runs.
    static boost::asio::awaitable<void> run(std::shared_ptr<Session> self);

    boost::beast::tcp_stream::executor_type executor() { return client_.get_executor(); }
    // Closes the connection if it is waiting for a request.
    void closeIfIdle();
    // Closes the connection and the upstream exchange in progress.
    void close();
    // Starts watching the client for hanging up, if exchange number `exchange` still runs.
    void watchLate(uint64_t exchange);

private:
    struct Upstream {
        boost::asio::ip::tcp::socket socket;
        bool reused;
    };
    using Request = http::request<http::string_body>;
    using RequestHead = GuardedRequestParser<http::empty_body>;
    using ReplyHead = GuardedResponseParser<http::empty_body>;

    boost::asio::awaitable<void> serve();
    boost::asio::awaitable<bool> awaitRequest(bool first);
    // The body of the request whose head is `head`, held within `share` of the bodies' budget
    // (a chunked body's share grows as it arrives); nothing when it cannot be forwarded (then
    // the connection is done, and answered if anybody is left to read it).
    boost::asio::awaitable<std::optional<Request>> readRequest(RequestHead& head, BodyBudget::Share& share);
    // Answers a request that will not be forwarded, before any of its body is read; the
    // connection then closes, so whatever of the body follows is never read.
    boost::asio::awaitable<void> turnAway(Verdict::Kind verdict, const http::request_header<>& header);
    // Answers `request` as `verdict` (judged from its header, its target a view into `request`)
    // says: forwarded, a preflight, or 404.
    boost::asio::awaitable<bool> handle(Request& request, const Verdict& verdict, bool keepAlive);
    // Sends the request on `conn` and reads the reply's header into `head`; false when the
    // server could not be reached (logged) or the client went away. `conn` lives in the caller,
    // where the client watch can reach it until the exchange ends.
    boost::asio::awaitable<bool> sendRequest(const UpstreamRequest& upstream, std::optional<Upstream>& conn,
                                             std::optional<ReplyHead>& head);
    // The rest of the reply, read whole; a 502 when it breaks off.
    boost::asio::awaitable<BufferedReply> readReply(Upstream& conn, ReplyHead& head);
    boost::asio::awaitable<bool> relay(unsigned version, Upstream& conn, ReplyHead& head, bool keepAlive);
    // How a conversation was cut during one exchange: the client's own body once anything was
    // left out of it, and how many of its messages were.
    struct Cut {
        std::string original;
        std::size_t dropped = 0;
    };
    // Before the first send: a conversation the gateway cut before is cut at the same message
    // again (see cut_plan.hpp); the body is left as it is otherwise.
    boost::asio::awaitable<void> applyRememberedCut(UpstreamRequest& upstream, Cut& cut);
    // A shorter conversation to send after an overflow `reply` to `body`, cut to the mark and
    // remembered; nothing when cutting cannot help.
    boost::asio::awaitable<std::optional<std::string>> trimForRetry(const std::string& body, const std::string& reply,
                                                                    Cut& cut);
    boost::asio::awaitable<bool> writeRecorded(http::verb method, unsigned version, BufferedReply&& recorded,
                                               bool keepAlive);
    // A browser's CORS preflight of a public route, answered here.
    boost::asio::awaitable<bool> writePreflight(unsigned version, bool keepAlive);
    boost::asio::awaitable<bool> writeNotFound(http::verb method, unsigned version, bool keepAlive);
    // A file of the chat page (chat_page.hpp), or 404 when there is none at `target`.
    boost::asio::awaitable<bool> writePage(http::verb method, unsigned version, std::string_view target, bool keepAlive);
    // A reply whose head is written out already; true when the connection goes on.
    boost::asio::awaitable<bool> writeReply(std::string_view head, std::string_view body, bool keepAlive);
    boost::asio::awaitable<std::optional<Upstream>> openUpstream(uint16_t port, boost::beast::error_code& ec);
    // A request that is not read at all: `status` (413, 503), then the connection closes.
    boost::asio::awaitable<void> turnAwayWith(http::status status, unsigned version);
    void closeUnread();
    // A request whose framing is broken: `status` (400, 431), then what the client still sends
    // is drained for a moment, so that it can read the answer, and the connection closes.
    boost::asio::awaitable<void> refuse(http::status status, unsigned version);
    boost::asio::awaitable<bool> writeSimple(http::status status, unsigned version, bool keepAlive);
    void keep(Upstream& upstream);

    // While an exchange runs, a client that hangs up cancels it: watched from the moment the
    // exchange has lasted a little (LateWatches), so short exchanges cost no watch at all.
    void watchClient(boost::asio::ip::tcp::socket& upstream);
    void stopWatching();

    ProxyServer& server_;
    UpstreamPool& pool_;
    LateWatches& lateWatches_;
    boost::beast::tcp_stream client_;
    std::string clientAddress_;
    std::chrono::steady_clock::time_point acceptedAt_;
    boost::beast::flat_buffer buffer_;          // from the client
    uint64_t bytesRead_ = 0;                    // from the client, all told
    boost::beast::flat_buffer upstreamBuffer_;  // from the inference server; its room is reused
    bool idle_ = false;
    bool keyShown_ = false;  // some request on this connection carried the key
    bool clientGone_ = false;
    boost::asio::ip::tcp::socket* exchanging_ = nullptr;
    uint64_t watchGeneration_ = 0;  // counts exchanges
    bool watching_ = false;         // a wait on the client is pending
    std::array<char, 16 * 1024> relayBuffer_{};
};

}  // namespace tolvar::gateway

#pragma once
// One client connection of the gateway: reads its requests one after another and answers each
// public one from the inference server, streamed or buffered (upstream_exchange.hpp), the chat
// page's files from memory (chat_page.hpp), and every other one 404 itself (own_answer.hpp).
//
// Thread safety: a session lives on one event loop of the server, run by a single thread; every
// member is touched only there. The server reaches it through closeIfIdle() and close(), which it
// posts to that loop.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/gateway/body_budget.hpp"
#include "app/gateway/client_watch.hpp"
#include "app/gateway/guarded_parser.hpp"
#include "app/gateway/link_key.hpp"
#include "app/gateway/own_answer.hpp"
#include "app/gateway/upstream_exchange.hpp"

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
    void watchLate(uint64_t exchange) { watch_.late(exchange); }

private:
    using Request = http::request<http::string_body>;
    using RequestHead = GuardedRequestParser<http::empty_body>;

    // Whom an answer goes to, and how: what the request asked and what its route allows.
    struct ReplyTo {
        http::verb method = http::verb::get;
        unsigned version = 11;
        bool keepAlive = false;  // the client asked to keep the connection
        bool cors = false;       // Verdict::allowsCors
    };

    boost::asio::awaitable<void> serve();
    // Waits for the next request to begin; false when the connection is done before it does.
    boost::asio::awaitable<bool> awaitRequest(bool first);
    // Reads the header within its limits: an error when it is too large, malformed or gone.
    boost::asio::awaitable<boost::beast::error_code> readHead(RequestHead& head);
    // The body of the request whose head is `head`, held within `share` of the bodies' budget
    // (a chunked body's share grows as it arrives); the error that ends the session otherwise.
    boost::asio::awaitable<std::expected<Request, boost::beast::error_code>> readBody(RequestHead& head,
                                                                                     BodyBudget::Share& share);
    // Answers `request` as `verdict` (judged from its header, its target a view into `request`)
    // says: forwarded, a preflight, a page file or 404. True when the connection goes on.
    boost::asio::awaitable<bool> handle(Request& request, const Verdict& verdict, const ReplyTo& to);
    boost::asio::awaitable<bool> forward(Request& request, std::string_view target, const ReplyTo& to);
    // The one way an answer of the gateway's own goes out; true when the connection goes on.
    boost::asio::awaitable<bool> answer(const OwnAnswer& answer, const ReplyTo& to, AfterAnswer after);
    // A reply of the inference server, read whole, goes out.
    boost::asio::awaitable<bool> writeBuffered(BufferedReply& reply, const ReplyTo& to);
    boost::asio::awaitable<bool> writeReply(std::string_view head, std::string_view body, bool keepAlive);
    // Ends the session after a step failed with `ec`: answered as the error calls for, unless it
    // only says that nobody is left to read an answer.
    boost::asio::awaitable<void> fail(boost::beast::error_code ec, const ReplyTo& to);
    // Discards what the client still sends, for a moment.
    boost::asio::awaitable<void> drain();
    // Says goodbye politely: the peer reads what was sent before it sees the end.
    void hangUp();

    ProxyServer& server_;
    UpstreamPool& pool_;
    boost::beast::tcp_stream client_;
    ClientWatch watch_;
    std::string clientAddress_;
    std::chrono::steady_clock::time_point acceptedAt_;
    boost::beast::flat_buffer buffer_;  // from the client
    uint64_t bytesRead_ = 0;            // from the client, all told
    ExchangeRoom room_;                 // for the upstream exchanges, reused
    bool idle_ = false;
    bool keyShown_ = false;  // some request on this connection carried the key
};

}  // namespace tolvar::gateway

#pragma once
// The gateway's HTTP server: listens on the loopback address (the tunnel client is its only
// intended caller), runs one session per connection and forwards the public routes to the
// inference server on the loopback address.
//
// It runs two event loops (an io_context with a thread of its own each), whatever the number of
// cores. The listener hands each new connection to the next loop in turn; the connection, its
// upstream exchanges and the idle upstream connections it leaves behind stay on that loop.
// Nothing crosses threads on the way through, so a request costs no locking or waking in the
// scheduler, and a loop's sessions need no strands.
//
// Why two: a loop carries some 50,000 small requests a second on one core, far more than an
// inference server answers. More loops do not add speed behind one upstream: they spread the
// same connections thinner, and a loop with few connections sleeps in epoll_wait and is woken
// again for nearly every event. On 15 cores, one loop per core cost twice the CPU per request of
// two loops and served fewer requests (bench/README.md). The second loop keeps a connection whose
// handler runs long from holding up all the others.
//
// Thread safety: start() and shutdown() are thread-safe and may race each other; everything
// else is for the server's own sessions.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/gateway/body_budget.hpp"
#include "app/gateway/cut_memory.hpp"
#include "app/gateway/cut_plan.hpp"
#include "app/gateway/late_watches.hpp"
#include "app/gateway/upstream_pool.hpp"
#include "support/error.hpp"

namespace tolvar::gateway {

class LinkKey;
class Session;

// Limits of the server. Defaults are the product's; tests shorten them.
struct ProxyLimits {
    std::chrono::milliseconds readHeaderTimeout{5'000};   // from the first byte's wait to the header's end
    std::chrono::milliseconds idleTimeout{120'000};       // keep-alive wait for the next request
    // A body that stops arriving for this long is dropped with its connection, nothing forwarded.
    std::chrono::milliseconds bodyIdleTimeout{30'000};
    // A client that takes none of a reply's bytes for this long is given up, and the upstream
    // exchange with it: a reply waits in memory only one piece at a time.
    std::chrono::milliseconds writeTimeout{60'000};
    uint64_t maxBodyBytes = uint64_t{64} << 20;           // larger bodies get 413 and are not read
    // Larger headers get 431. A chat client's header is a few hundred bytes (a browser's with its
    // cookies a few KiB); 64 KiB leaves room for any of them, bounds what a connection holds
    // before it has said anything useful, and keeps every field of a header inside what the
    // parser can store (see guarded_parser.hpp).
    std::size_t maxHeaderBytes = std::size_t{64} << 10;
    // What the bodies of all requests in flight may take together: four requests at the limit.
    // A request whose body does not fit beside the others gets 503, none of it read.
    uint64_t maxBodiesBytes = uint64_t{256} << 20;
    std::chrono::milliseconds upstreamConnectTimeout{5'000};
    std::chrono::milliseconds upstreamIdleTimeout{30'000};
    std::chrono::seconds upstreamKeepAlive{30};           // TCP keep-alive period
    std::size_t upstreamMaxIdle = 50;
    // How long an exchange runs before its client is watched for hanging up (up to twice this).
    std::chrono::milliseconds clientWatchDelay{50};
    unsigned threads = 0;                                 // event loops; 0: two (see above)
};

// What the gateway needs of the rest of the app. `log` and `liveUpstreamPort` are called on the
// event-loop threads and must not block; `contextSize` is called on the worker thread.
struct GatewayHooks {
    std::function<void(const std::string&)> log;  // the app's log
    std::function<int()> contextSize;             // tokens, for sizing a trimmed conversation
    // The port of the inference server the app started, while it listens; 0 while none does
    // (then requests get 502 and nothing is dialled). Unset: the config's
    // configuredUpstreamPort.
    std::function<uint16_t()> liveUpstreamPort;
    // The door's key: only requests that carry it are forwarded. Unset: every caller may use the
    // public routes (tests of the forwarding alone).
    const LinkKey* linkKey = nullptr;
};

struct ProxyConfig {
    std::string listenAddress = "127.0.0.1";
    uint16_t listenPort = 8080;
    // When another program holds listenPort, listen on a port the system picks instead.
    bool anyPortWhenTaken = false;
    // The port the inference server is set up to listen on (127.0.0.1): the Host of a forwarded
    // request that named none, and where requests go when the hooks say nothing of a live one.
    uint16_t configuredUpstreamPort = 8081;
    ProxyLimits limits;
    // Where conversations were last cut, shared by the servers one gateway runs one after
    // another; unset: the server has a memory of its own.
    std::shared_ptr<CutMemory> cuts;
    double cutMark = kCutMark;  // the share of the budget a conversation fills right after a cut
};

class ProxyServer {
public:
    ProxyServer(GatewayHooks hooks, ProxyConfig config);
    ~ProxyServer();  // shuts down at once if still running and waits for the threads
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // Opens the listener (on the caller's thread, so the answer is known here), then starts the
    // threads. The port it listens on; an error, and nothing started, when it cannot listen or
    // was started or shut down before.
    Result<uint16_t> start();

    // Closes the listener at once and idle connections with it, waits up to `deadline` for
    // active ones, then closes whatever remains and ends the threads. Blocks the caller.
    // Thread-safe; later calls do nothing. Never call it on one of the server's own threads.
    void shutdown(std::chrono::milliseconds deadline);

    // One event loop: its context, run by one thread, and the idle upstream connections of its
    // sessions. Members are in this order so the pool's sockets go before their context.
    struct Loop {
        explicit Loop(const ProxyLimits& limits);
        boost::asio::io_context ioc;
        UpstreamPool pool;
        boost::asio::steady_timer sweepTimer;
        LateWatches lateWatches;
    };

    // ---- for the sessions --------------------------------------------------------------------
    const GatewayHooks& hooks() const { return hooks_; }
    const ProxyConfig& config() const { return config_; }
    CutMemory& cuts() { return *config_.cuts; }
    bool closing() const { return closing_.load(std::memory_order_acquire); }
    // Where the next exchange goes; 0: nowhere.
    uint16_t liveUpstreamPort() const {
        return hooks_.liveUpstreamPort ? hooks_.liveUpstreamPort() : config_.configuredUpstreamPort;
    }
    // A thread for work that would stall a loop's other connections (decoding and re-encoding a
    // whole conversation). Completions resume on the caller's loop.
    boost::asio::thread_pool& worker() { return worker_; }
    // What the bodies of requests in flight hold together.
    BodyBudget& bodies() { return bodies_; }
    // Registers a new session; false when the server is closing (the caller drops it).
    bool admit(const std::shared_ptr<Session>& session);
    // A session that ends, with the bytes it read from its client.
    void forget(Session* session, uint64_t bytesRead);
    // Logs a fault (an exception) that ended one connection or one handler; the loop runs on.
    void reportFault(std::string_view what, std::exception_ptr fault);

    // Bytes read from clients by the sessions that have ended. Thread-safe.
    uint64_t bytesReadFromClients() const { return bytesRead_.load(std::memory_order_relaxed); }

private:
    // Opens the listener on `port`; on failure says why in `failure`
    // ("listen tcp ADDR:PORT: STAGE: reason") and leaves the acceptor closed.
    boost::system::error_code openListener(uint16_t port, std::string& failure);
    void spawnAcceptLoop();
    boost::asio::awaitable<void> acceptLoop();
    boost::asio::awaitable<void> sweepPool(Loop& loop);
    // Runs one loop until it is stopped; an exception that escapes a handler is reported and the
    // loop goes on with the next.
    void runLoop(boost::asio::io_context& ioc);
    void logListenError(const std::string& text);
    std::vector<std::shared_ptr<Session>> liveSessions();

    GatewayHooks hooks_;
    ProxyConfig config_;
    std::atomic<bool> closing_{false};
    BodyBudget bodies_;
    std::atomic<uint64_t> bytesRead_{0};

    std::mutex mu_;  // guards the fields below
    std::condition_variable sessionsGone_;
    bool started_ = false;
    bool stopped_ = false;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
    std::vector<std::thread> threads_;
    boost::asio::thread_pool worker_{1};  // outlives the loops: their coroutines may await it

    // Declared last so they go first: coroutines still suspended in a loop are destroyed while
    // the members they use still exist. The acceptor, on the first loop, goes before them.
    std::vector<std::unique_ptr<Loop>> loops_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace tolvar::gateway

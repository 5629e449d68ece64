#include "app/gateway/proxy_server.hpp"

#include <algorithm>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/gateway/session.hpp"
#include "support/close_on_exec.hpp"

namespace tolvar::gateway {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Accept failures that pass once descriptors or buffers free up again.
bool isTransient(const error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
           ec == net::error::connection_aborted || ec == net::error::connection_reset ||
           ec == error_code(ENFILE, boost::system::system_category()) ||
           ec == error_code(EPROTO, boost::system::system_category()) ||
           ec == error_code(EPERM, boost::system::system_category()) ||
           ec == error_code(EINTR, boost::system::system_category());
}

std::string describe(std::exception_ptr fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

constexpr unsigned kDefaultLoops = 2;

unsigned loopCount(const ProxyLimits& limits) { return limits.threads ? limits.threads : kDefaultLoops; }

// The idle-connection cap is the server's; each loop keeps its share of it.
ProxyLimits loopShare(ProxyLimits limits, unsigned index, unsigned loops) {
    limits.upstreamMaxIdle = limits.upstreamMaxIdle / loops + (index < limits.upstreamMaxIdle % loops ? 1 : 0);
    return limits;
}

std::vector<std::unique_ptr<ProxyServer::Loop>> makeLoops(const ProxyLimits& limits) {
    std::vector<std::unique_ptr<ProxyServer::Loop>> loops;
    const unsigned count = loopCount(limits);
    for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<ProxyServer::Loop>(loopShare(limits, i, count)));
    return loops;
}

}  // namespace

ProxyServer::Loop::Loop(const ProxyLimits& limits)
    : ioc(1),
      pool(limits.upstreamMaxIdle, limits.upstreamIdleTimeout),
      sweepTimer(ioc),
      lateWatches(ioc, limits.clientWatchDelay) {}

ProxyServer::ProxyServer(GatewayHooks hooks, ProxyConfig config)
    : hooks_(std::move(hooks)),
      config_(std::move(config)),
      bodies_(config_.limits.maxBodiesBytes),
      loops_(makeLoops(config_.limits)),
      acceptor_(loops_.front()->ioc) {
    if (!config_.cuts) config_.cuts = std::make_shared<CutMemory>();
}

ProxyServer::~ProxyServer() { shutdown(std::chrono::milliseconds(0)); }

Result<uint16_t> ProxyServer::start() {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return std::unexpected(Error("the proxy server was started or stopped before"));
    // Binding is never checked first and done later: another program could take the port in
    // between. A port that is taken fails the bind itself.
    std::string failure;
    error_code ec = openListener(config_.listenPort, failure);
    if (ec == net::error::address_in_use && config_.anyPortWhenTaken) {
        std::string second;
        ec = openListener(0, second);
        if (ec) failure += "; " + second;
    }
    if (ec) return fail(failure);
    const uint16_t port = acceptor_.local_endpoint(ec).port();
    started_ = true;
    spawnAcceptLoop();
    for (auto& loop : loops_) {
        net::co_spawn(loop->ioc, sweepPool(*loop), [this](std::exception_ptr fault) {
            if (fault) reportFault("closing idle upstream connections stopped", fault);
        });
        threads_.emplace_back([this, ioc = &loop->ioc] { runLoop(*ioc); });
    }
    return port;
}

error_code ProxyServer::openListener(uint16_t port, std::string& failure) {
    error_code ec;
    const char* stage = "listen";
    auto address = net::ip::make_address(config_.listenAddress, ec);
    tcp::endpoint endpoint(address, port);
    if (!ec) {
        stage = "socket";
        acceptor_.open(endpoint.protocol(), ec);
        // Asio opens without close-on-exec; no child may hold our port.
        if (!ec) setCloseOnExec(acceptor_.native_handle());
    }
    // Lets a restarted app take its port back from connections still in TIME_WAIT; on Linux it
    // never lets two sockets listen on one port. (On macOS it lets a specific address share a
    // port with another program's wildcard listener; loopback connections then reach us, the
    // more specific one, so still nothing of the other program is published.)
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) {
        stage = "bind";
        acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
        stage = "listen";
        acceptor_.listen(net::socket_base::max_listen_connections, ec);
    }
    if (!ec) return {};
    failure = "listen tcp " + config_.listenAddress + ":" + std::to_string(port) + ": " + stage + ": " + ec.message();
    error_code ignored;
    acceptor_.close(ignored);
    return ec;
}

void ProxyServer::spawnAcceptLoop() {
    net::co_spawn(loops_.front()->ioc, acceptLoop(), [this](std::exception_ptr fault) {
        if (!fault) return;
        // A fault while a connection was being taken in loses that connection, not the door.
        reportFault("taking in a connection failed", fault);
        if (!closing()) spawnAcceptLoop();
    });
}

net::awaitable<void> ProxyServer::acceptLoop() {
    // Give each connection a session of its own, on the next loop in turn.
    auto backoff = std::chrono::milliseconds(5);
    for (std::size_t next = 0;; next = (next + 1) % loops_.size()) {
        Loop& loop = *loops_[next];
        auto [aec, socket] = co_await acceptor_.async_accept(loop.ioc, use_tuple);
        if (aec && (closing() || aec == net::error::operation_aborted)) co_return;
        if (aec && isTransient(aec)) {
            net::steady_timer pause(loops_.front()->ioc, backoff);
            co_await pause.async_wait(use_tuple);
            backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
            continue;
        }
        if (aec) {
            error_code ignored;
            logListenError("accept tcp " + config_.listenAddress + ":" +
                           std::to_string(acceptor_.local_endpoint(ignored).port()) + ": " + aec.message());
            co_return;
        }
        backoff = std::chrono::milliseconds(5);
        // A child holding a client's connection would keep it open after we close it.
        setCloseOnExec(socket.native_handle());
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto executor = socket.get_executor();
        auto session = std::make_shared<Session>(*this, loop.pool, loop.lateWatches,
                                                 boost::beast::tcp_stream(std::move(socket)));
        if (!admit(session)) continue;
        net::co_spawn(executor, Session::run(std::move(session)), [this](std::exception_ptr fault) {
            if (fault) reportFault("a connection ended on a fault", fault);
        });
    }
}

net::awaitable<void> ProxyServer::sweepPool(Loop& loop) {
    const auto period = std::clamp(config_.limits.upstreamIdleTimeout / 4, std::chrono::milliseconds(100),
                                   std::chrono::milliseconds(5000));
    while (!closing()) {
        loop.sweepTimer.expires_after(period);
        auto [ec] = co_await loop.sweepTimer.async_wait(use_tuple);
        if (ec) co_return;
        loop.pool.sweep();
    }
}

void ProxyServer::runLoop(net::io_context& ioc) {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (...) {
            // The handler's operation (a read, a write, a timer) is gone with its state; the
            // coroutine that waited for it went with it, and its connection closed.
            reportFault("a connection's handler failed and the connection was closed", std::current_exception());
        }
    }
}

void ProxyServer::reportFault(std::string_view what, std::exception_ptr fault) {
    std::string line = "Proxy server error: ";
    line += what;
    line += ": ";
    line += describe(fault);
    if (hooks_.log) hooks_.log(line);
}

void ProxyServer::logListenError(const std::string& text) {
    if (hooks_.log) hooks_.log("Proxy server error: " + text);
}

bool ProxyServer::admit(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(mu_);
    if (closing()) return false;
    sessions_.emplace(session.get(), session);
    return true;
}

void ProxyServer::forget(Session* session, uint64_t bytesRead) {
    bytesRead_.fetch_add(bytesRead, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    sessions_.erase(session);
    if (sessions_.empty()) sessionsGone_.notify_all();
}

std::vector<std::shared_ptr<Session>> ProxyServer::liveSessions() {
    std::vector<std::shared_ptr<Session>> live;
    for (auto& [_, weak] : sessions_) {
        if (auto session = weak.lock()) live.push_back(std::move(session));
    }
    return live;
}

void ProxyServer::shutdown(std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
        if (!started_) return;
        closing_.store(true, std::memory_order_release);
        live = liveSessions();
    }

    // The listener closes at once (the port is free when this returns), and so do connections
    // waiting for a request.
    auto listenerClosed = std::make_shared<std::promise<void>>();
    net::post(loops_.front()->ioc, [this, listenerClosed] {
        error_code ec;
        acceptor_.close(ec);
        listenerClosed->set_value();
    });
    listenerClosed->get_future().wait_for(std::chrono::seconds(5));
    for (auto& loop : loops_) net::post(loop->ioc, [loop = loop.get()] { loop->sweepTimer.cancel(); });
    for (auto& session : live) net::post(session->executor(), [session] { session->closeIfIdle(); });
    live.clear();

    // Active ones get until the deadline to finish their reply; then they are cut.
    {
        std::unique_lock lock(mu_);
        if (!sessionsGone_.wait_until(lock, until, [&] { return sessions_.empty(); })) live = liveSessions();
    }
    for (auto& session : live) net::post(session->executor(), [session] { session->close(); });
    live.clear();
    {
        std::unique_lock lock(mu_);
        sessionsGone_.wait_for(lock, std::chrono::seconds(1), [&] { return sessions_.empty(); });
    }

    for (auto& loop : loops_) loop->ioc.stop();
    for (auto& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) {
            // Called from a loop's own thread, against the rule in the header: joining would
            // wait for ourselves. The loop is stopped, so this thread ends as soon as we return.
            thread.detach();
        } else if (thread.joinable()) {
            thread.join();
        }
    }
    // A trim still running finishes; its completion finds its loop stopped and is dropped with it.
    worker_.join();
    // Whatever did not run before the threads ended is closed here, with no thread left to race.
    error_code ec;
    acceptor_.close(ec);
    for (auto& loop : loops_) loop->pool.clear();
}

}  // namespace tolvar::gateway

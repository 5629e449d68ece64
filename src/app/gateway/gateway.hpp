#pragma once
// The gateway as the app runs it: one proxy server at a time, in front of the inference server,
// forwarding only requests that carry the link's key. The key outlives the servers: a restarted
// proxy keeps the link the phone already has.
//
// Thread safety: every method may be called from any thread; stopProxy() and shutdown() block
// for up to the 2-second drain of the server's connections.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "app/gateway/link_key.hpp"
#include "support/error.hpp"

namespace tolvar {

struct Settings;
class StatusBoard;

namespace gateway {

class CutMemory;
class ProxyServer;

class Gateway {
public:
    // `contextSize` sizes trimmed conversations; `configuredUpstreamPort` is the port the
    // inference server is set up to listen on, named in the start-up log line; `liveUpstreamPort`
    // is where each request goes: the port of the server the app started while it listens, 0
    // while none does (unset: `configuredUpstreamPort`).
    // All three are called on the gateway's threads and must not block.
    Gateway(const Settings& settings, StatusBoard& board, std::function<int()> contextSize,
            std::function<int64_t()> configuredUpstreamPort, std::function<uint16_t()> liveUpstreamPort = nullptr);
    ~Gateway();

    // Listens on the loopback address at port() — or, when another program holds it, on a port
    // the system picks (logged; port() then names it) — and serves on threads of its own. An
    // error (logged, naming the port) when it cannot listen at all. Does nothing while one runs
    // or once shut down.
    Status startProxy();
    // Graceful shutdown with a 2 s deadline.
    void stopProxy();
    bool running() const;
    // The port the proxy listens on; before it does, the one it will try first (the settings'
    // until changed).
    int64_t port() const;
    void setPort(int64_t port);
    // stopProxy, and no start from now on.
    void shutdown();

    // The door's key, made when the gateway is; rotating it takes effect at the next request.
    LinkKey& linkKey() { return linkKey_; }
    const LinkKey& linkKey() const { return linkKey_; }

private:
    const Settings& settings_;
    StatusBoard& board_;
    std::function<int()> contextSize_;
    std::function<int64_t()> configuredUpstreamPort_;
    std::function<uint16_t()> liveUpstreamPort_;
    LinkKey linkKey_;
    // Where conversations were last cut: kept across restarts of the proxy, gone with the app.
    const std::shared_ptr<CutMemory> cuts_;

    mutable std::mutex mu_;  // guards the fields below
    std::shared_ptr<ProxyServer> server_;
    int64_t port_;
    bool closed_ = false;
};

}  // namespace gateway
}  // namespace tolvar

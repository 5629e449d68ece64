#include "app/app.hpp"
#include "app/gateway/proxy_server.hpp"

namespace tolvar {

Status App::startProxy() {
    gateway::ProxyConfig config;
    {
        std::lock_guard lock(mu);
        if (proxyServer || shuttingDown) return {};
        config.listenPort = static_cast<uint16_t>(targetPort);
        config.upstreamPort = static_cast<uint16_t>(llamaPort);
    }
    auto server = std::make_shared<gateway::ProxyServer>(*this, config);
    {
        std::lock_guard lock(mu);
        // Another start won the race, or shutdown began meanwhile: this server never runs.
        if (proxyServer || shuttingDown) return {};
        proxyServer = server;
    }
    // A stopProxy that took the server in the meantime has shut it down, and start() refuses.
    if (server->start()) {
        addLog("Proxy listening on " + std::to_string(config.listenPort) + " -> llama-server on " +
               std::to_string(config.upstreamPort));
    }
    return {};
}

void App::stopProxy() {
    std::shared_ptr<gateway::ProxyServer> server;
    {
        std::lock_guard lock(mu);
        server = std::move(proxyServer);
        proxyServer = nullptr;
    }
    if (server) server->shutdown(std::chrono::seconds(2));
}

}  // namespace tolvar

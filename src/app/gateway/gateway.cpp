#include "app/gateway/gateway.hpp"

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/gateway/cut_memory.hpp"
#include "app/gateway/proxy_server.hpp"

namespace tolvar::gateway {

Gateway::Gateway(const Settings& settings, StatusBoard& board, std::function<int()> contextSize,
                 std::function<int64_t()> configuredUpstreamPort, std::function<uint16_t()> liveUpstreamPort)
    : settings_(settings),
      board_(board),
      contextSize_(std::move(contextSize)),
      configuredUpstreamPort_(std::move(configuredUpstreamPort)),
      liveUpstreamPort_(std::move(liveUpstreamPort)),
      cuts_(std::make_shared<CutMemory>()),
      port_(settings.gatewayPort) {}

Gateway::~Gateway() { shutdown(); }

Status Gateway::startProxy() {
    ProxyConfig config;
    config.configuredUpstreamPort =
        static_cast<uint16_t>(configuredUpstreamPort_ ? configuredUpstreamPort_() : settings_.llamaPort);
    config.anyPortWhenTaken = true;
    config.cuts = cuts_;
    {
        std::lock_guard lock(mu_);
        if (server_ || closed_) return {};
        config.listenPort = static_cast<uint16_t>(port_);
    }
    GatewayHooks hooks{[this](const std::string& line) { board_.addLog(line); }, contextSize_, liveUpstreamPort_,
                       &linkKey_};
    auto server = std::make_shared<ProxyServer>(std::move(hooks), config);
    {
        std::lock_guard lock(mu_);
        // Another start won the race, or shutdown began meanwhile: this server never runs.
        if (server_ || closed_) return {};
        server_ = server;
    }
    // A stopProxy that took the server in the meantime has shut it down, and start() refuses.
    auto listening = server->start();
    if (!listening) {
        {
            std::lock_guard lock(mu_);
            // Stopped meanwhile: not a failure to listen.
            if (server_ != server) return {};
            server_ = nullptr;
        }
        board_.addLog("Proxy server error: " + listening.error().text());
        return std::unexpected(listening.error());
    }
    {
        std::lock_guard lock(mu_);
        port_ = *listening;
    }
    if (*listening != config.listenPort) {
        board_.addLog("Port " + std::to_string(config.listenPort) + " is in use; the gateway listens on " +
                      std::to_string(*listening));
    }
    board_.addLog("Proxy listening on " + std::to_string(*listening) + " -> llama-server on " +
                  std::to_string(config.configuredUpstreamPort));
    return {};
}

void Gateway::stopProxy() {
    std::shared_ptr<ProxyServer> server;
    {
        std::lock_guard lock(mu_);
        server = std::move(server_);
        server_ = nullptr;
    }
    if (server) server->shutdown(std::chrono::seconds(2));
}

int64_t Gateway::port() const {
    std::lock_guard lock(mu_);
    return port_;
}

void Gateway::setPort(int64_t port) {
    std::lock_guard lock(mu_);
    port_ = port;
}

bool Gateway::running() const {
    std::lock_guard lock(mu_);
    return server_ != nullptr;
}

void Gateway::shutdown() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    stopProxy();
}

}  // namespace tolvar::gateway

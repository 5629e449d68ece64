// The gateway on its own: `bench_gateway LISTEN_PORT UPSTREAM_PORT [CONTEXT [MARK]]` starts the
// proxy as the app does and serves until SIGINT or SIGTERM. The upstream is a server the app did
// not start, so it is forwarded to without waiting for it to say it listens. The link's key,
// which the app shows only inside its code, goes to standard output for the load generators:
// this is a benchmark harness, not the app. CONTEXT is the context size the server was launched
// with, in tokens (default 8192). MARK, for measuring others, replaces the share of the budget a
// conversation fills right after a cut: the proxy server is then started directly, with the
// settings the app's gateway gives it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/gateway/gateway.hpp"
#include "app/gateway/proxy_server.hpp"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: %s LISTEN_PORT UPSTREAM_PORT [CONTEXT [MARK]]\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread exists, so all inherit it

    tolvar::Settings settings = tolvar::Settings::fromEnvironment();
    settings.gatewayPort = std::atoll(argv[1]);
    settings.llamaPort = std::atoll(argv[2]);
    tolvar::StatusBoard board;
    const int context = argc >= 4 ? std::atoi(argv[3]) : 8192;
    if (argc == 5) {
        tolvar::gateway::ProxyConfig config;
        config.listenPort = static_cast<uint16_t>(settings.gatewayPort);
        config.configuredUpstreamPort = static_cast<uint16_t>(settings.llamaPort);
        config.cutMark = std::atof(argv[4]);
        tolvar::gateway::LinkKey key;
        tolvar::gateway::ProxyServer server(
            {[&](const std::string& line) { board.addLog(line); }, [context] { return context; }, {}, &key}, config);
        if (auto listening = server.start(); !listening) {
            std::fprintf(stderr, "%s\n", listening.error().text().c_str());
            return 1;
        }
        std::printf("%s\n", key.current().key.c_str());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop, &sig);
        server.shutdown(std::chrono::seconds(2));
        return 0;
    }
    tolvar::gateway::Gateway gateway(settings, board, [context] { return context; }, [&] { return settings.llamaPort; });
    if (auto listening = gateway.startProxy(); !listening) {
        std::fprintf(stderr, "%s\n", listening.error().text().c_str());
        return 1;
    }
    std::printf("%s\n", gateway.linkKey().current().key.c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    gateway.shutdown();
    return 0;
}

// The gateway on its own: `bench_gateway LISTEN_PORT UPSTREAM_PORT [CONTEXT]` starts the proxy as
// the app does and serves until SIGINT or SIGTERM. The upstream is a server the app did not start,
// so it is forwarded to without waiting for it to say it listens. CONTEXT is the context size the
// server was launched with, in tokens (default 8192).
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/gateway/gateway.hpp"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s LISTEN_PORT UPSTREAM_PORT [CONTEXT]\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread exists, so all inherit it

    tolvar::Settings settings = tolvar::Settings::fromEnvironment();
    settings.targetPort = std::atoll(argv[1]);
    settings.llamaPort = std::atoll(argv[2]);
    tolvar::StatusBoard board;
    const int context = argc == 4 ? std::atoi(argv[3]) : 8192;
    tolvar::gateway::Gateway gateway(settings, board, [context] { return context; }, [&] { return settings.llamaPort; });
    if (auto listening = gateway.startProxy(); !listening) {
        std::fprintf(stderr, "%s\n", listening.error().text().c_str());
        return 1;
    }

    int sig = 0;
    sigwait(&stop, &sig);
    gateway.shutdown();
    return 0;
}

// The gateway on its own: `bench_gateway LISTEN_PORT UPSTREAM_PORT` starts the proxy as the app
// does and serves until SIGINT or SIGTERM. The upstream is a server the app did not start, so it
// is forwarded to without waiting for it to say it listens. The link's key, which the app shows
// only inside its code, goes to standard output for the load generators: this is a benchmark
// harness, not the app.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/gateway/gateway.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LISTEN_PORT UPSTREAM_PORT\n", argv[0]);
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
    tolvar::gateway::Gateway gateway(settings, board, [] { return 8192; }, [&] { return settings.llamaPort; });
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

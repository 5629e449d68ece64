// The gateway on its own: `bench_gateway LISTEN_PORT UPSTREAM_PORT` starts the proxy exactly as
// the app does and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "app/app.hpp"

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

    auto* app = new tolvar::App;  // never destroyed, as in the app
    app->targetPort = std::atoll(argv[1]);
    app->llamaPort = std::atoll(argv[2]);
    (void)app->startProxy();

    int sig = 0;
    sigwait(&stop, &sig);
    app->stopProxy();
    return 0;
}

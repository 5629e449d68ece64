// Quit with children that will not die. A process stuck in the kernel (a GPU driver's
// uninterruptible sleep) does not end on SIGKILL and no wait for it returns; that cannot be made
// on demand, so the test seam hides the ends of the server and the tunnel client from every
// wait, which then hangs as it would. Quit still completes: each wait gives up after its kill's
// patience, logs the child and leaves it to the reaper, which reaps it once it can be seen to end.
#include <gtest/gtest.h>

#include <future>

#include "support/child_process.hpp"
#include "support/child_reaper.hpp"
#include "app_harness.hpp"

using namespace tolvar;
using namespace tolvar::testing;
using namespace std::chrono_literals;

namespace {

TEST(StuckChildren, QuitCompletesWhateverTheServerAndTheTunnelClientDo) {
    AppHarness h;
    h.client();
    h.llamaServer();
    h.app->server.setModelPath(h.model("gemma-3n-E4B-it-Q4_K_M.gguf"));
    h.app->server.startLlamaServer();
    ASSERT_TRUE(h.rec->waitForLog("Detected server is listening!"));
    ASSERT_TRUE(h.app->gateway.startProxy());
    h.app->tunnel.startTunnel();
    ASSERT_TRUE(h.waitStatus("connected"));
    const pid_t server = h.app->server.llamaCmd()->pid();
    const pid_t client = h.app->tunnel.tunnelCmd()->pid();

    hideChildEndsForTesting([](const std::string& program) {
        return program.ends_with("/llama-server") || program.ends_with("/cloudflared");
    });
    auto quit = std::async(std::launch::async, [&] { h.app->shutdown(h.rec); });
    const bool done = quit.wait_for(60s) == std::future_status::ready;
    hideChildEndsForTesting(nullptr);
    ASSERT_TRUE(done) << "quit waited for children that do not end";

    EXPECT_TRUE(h.rec->waitForLog("llama-server (pid " + std::to_string(server) +
                                  ") did not end when it was killed; left to the reaper"));
    EXPECT_TRUE(h.rec->waitForLog("cloudflared (pid " + std::to_string(client) +
                                  ") did not end when it was killed; left to the reaper"));
    // They did end, out of sight: the reaper reaps them now that it can tell.
    EXPECT_TRUE(eventually([] { return childrenWithReaper() == 0; }));
    EXPECT_TRUE(h.app->server.llamaCmd()->exited());
    EXPECT_TRUE(h.app->tunnel.tunnelCmd()->exited());
}

}  // namespace

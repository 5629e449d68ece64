// A child that will not die. A GPU driver can hold a process in the kernel (uninterruptible
// sleep), where SIGKILL does not end it and no wait for it returns; that cannot be made on
// demand, so the test seam hides the end of the GPU probe from every wait, which then hangs as
// it would. The probe times out and is killed; the wait after the kill gives up, the probe is
// left to the reaper, start-up goes on with the CPU plan, and quit completes.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "app/orchestration/app.hpp"
#include "support/child_process.hpp"
#include "support/child_reaper.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using namespace std::chrono_literals;
using tolvar::testing::RecordedEvent;
using tolvar::testing::ScopedEnv;

namespace {

// Hides the ends of the programs whose names end in `suffix` while it lives; then lets the
// reaper take them.
struct HiddenEnds {
    explicit HiddenEnds(std::vector<std::string> suffixes) {
        hideChildEndsForTesting([suffixes](const std::string& program) {
            for (const auto& s : suffixes) {
                if (program.ends_with(s)) return true;
            }
            return false;
        });
    }
    ~HiddenEnds() {
        hideChildEndsForTesting(nullptr);
        EXPECT_TRUE(tolvar::testing::eventually([] { return childrenWithReaper() == 0; }))
            << "the reaper did not reap the children once they could be seen to end";
    }
};

TEST(StuckChild, AProbeThatWillNotDieLeavesStartUpOnTheCpuAndQuitCompletes) {
    tolvar::testing::TempHome home;
    tolvar::testing::PathDir bin;
    bin.link("llama-server", FAKE_LLAMA_SERVER_PATH);
    bin.script("sysctl", "echo 17179869184");
    bin.script("vm_stat", "echo 'Pages free: 1.'");
    const std::string dir = tolvar::testing::makeTempDir();
    const std::string model = dir + "/gemma-3n-E4B-it-Q4_K_M.gguf";
    tolvar::testing::writeFile(model, std::string(1000, 'g'));
    ScopedEnv hang("FAKE_VULKAN_MODE", "hang");
    ScopedEnv devices("FAKE_VULKAN_DEVICES", "discrete,1.3,17179869184,AMD Radeon RX 6800 XT");
    HiddenEnds hidden({"/tolvar-gpu-probe"});

    Settings settings = Settings::fromEnvironment();
    settings.vulkanLoader = FAKE_VULKAN_LOADER;
    settings.timings.gpuProbeLimit = 700ms;
    settings.llamaPort = tolvar::testing::freePort();
    settings.gatewayPort = tolvar::testing::freePort();
    settings.serverRestart.enabled = false;
    tolvar::testing::EventRecorder rec;
    {
        App app(settings, AcceleratorChoice::vulkan());
        app.board.attach(&rec);

        // The pipeline's first question: which build. The probe hangs, is killed, does not end.
        auto build = std::async(std::launch::async, [&] { return app.accelerator.buildAtStart(); });
        ASSERT_EQ(build.wait_for(60s), std::future_status::ready) << "start-up waited for the stuck probe";
        EXPECT_EQ(build.get(), LlamaBuild::Standard);
        auto logs = rec.logs();
        ASSERT_GE(logs.size(), 2u);
        EXPECT_TRUE(logs[0].starts_with("Vulkan probe: the GPU probe did not answer within 700 ms, and it did not end "
                                        "when killed (pid "))
            << logs[0];
        EXPECT_TRUE(logs[0].ends_with("; left to the reaper)")) << logs[0];
        EXPECT_EQ(logs[1], "No GPU offload: no Vulkan GPU found");
        EXPECT_GE(childrenWithReaper(), 1u);

        // The start goes on: the server runs on the CPU.
        app.server.setModelPath(model);
        app.server.startLlamaServer();
        ASSERT_TRUE(rec.waitFor(
            [](const RecordedEvent& e) { return e.name == "llama:status" && e.payload["status"] == "running"; }, 60s));
        bool onTheCpu = false;
        for (const auto& l : rec.logs()) {
            onTheCpu = onTheCpu || (l.starts_with("Starting: ") && l.find(" --n-gpu-layers 0 ") != std::string::npos);
        }
        EXPECT_TRUE(onTheCpu);

        auto quit = std::async(std::launch::async, [&] { app.shutdown(&rec); });
        ASSERT_EQ(quit.wait_for(60s), std::future_status::ready) << "quit waited for the stuck probe";
    }
    tolvar::testing::removeTree(dir);
}

}  // namespace

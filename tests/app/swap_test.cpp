// The dropped-model swap with the stand-in llama-server as a real child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "app_harness.hpp"

using namespace tolvar;
using namespace tolvar::testing;

namespace {

using Words = std::vector<std::string>;

bool hasLog(const AppHarness& h, const std::string& prefix) {
    auto logs = h.rec->logs();
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

std::vector<std::string> payloads(const AppHarness& h, const std::string& event) {
    std::vector<std::string> out;
    for (const auto& e : h.rec->named(event)) out.push_back(e.payload.get<std::string>());
    return out;
}

std::string currentModel(App* app) { return app->server.modelPath(); }

// Starts the first server and waits until it listens.
void runFirstServer(AppHarness& h, const std::string& model) {
    h.app->server.setModelPath(model);
    h.app->server.startLlamaServer();
    ASSERT_TRUE(h.rec->waitFor([](const RecordedEvent& e) {
        return e.name == "llama:status" && e.payload.value("status", "") == "running";
    }));
}

// Servers launched so far that are still alive.
std::vector<std::pair<int, std::string>> aliveServers(const AppHarness& h) {
    auto all = h.llamaStarts();
    std::vector<std::pair<int, std::string>> alive;
    for (auto& s : all)
        if (::kill(s.first, 0) == 0) alive.push_back(s);
    return alive;
}

// Drops in quick succession: the restarts never overlap, the last drop is the model that runs,
// and every drop ends in a log line.
TEST(ModelSwap, QuickDropsEndWithTheLastModelAndOneServer) {
    // Five warm-up attempts a second apart outlast the loading.
    AppHarness h([](Settings& s) { s.timings.warmupPause = std::chrono::seconds(1); });
    h.llamaServer({{"LOAD_MS", "200"}});
    runFirstServer(h, h.model("first.gguf"));
    std::string a = h.model("a.gguf"), b = h.model("b.gguf");
    ASSERT_TRUE(h.app->gateway.startProxy());
    ASSERT_TRUE(h.rec->waitForLog("Proxy listening on " + std::to_string(h.app->gateway.port()) + " -> llama-server on " +
                                  std::to_string(h.app->server.port())));

    h.app->handleFileDrop(0, 0, {a});
    h.app->handleFileDrop(0, 0, {b});
    ASSERT_TRUE(h.rec->waitForLog("Dropped model loaded: b.gguf", std::chrono::seconds(60)));

    EXPECT_EQ(currentModel(h.app), b);
    EXPECT_TRUE(hasLog(h, "Dropped model superseded by a newer drop: " + a) ||
                hasLog(h, "Dropped model loaded: a.gguf"));
    ASSERT_TRUE(eventually([&] { return aliveServers(h).size() == 1; }));
    auto alive = aliveServers(h);
    EXPECT_NE(alive[0].second.find("-m " + b + " "), std::string::npos) << alive[0].second;
    // The one left is the one the app follows, and it came up (nothing held its port).
    {
        auto server = h.app->server.llamaCmd();
        ASSERT_TRUE(server);
        EXPECT_EQ(server->pid(), alive[0].first);
    }
    EXPECT_TRUE(h.rec->waitFor([](const RecordedEvent& e) {
        return e.name == "llama:status" && e.payload.value("status", "") == "running";
    }));
    EXPECT_EQ(h.app->GetStatus(), "warming_up");
    // Through the gateway, the swap's warm-up waited for the new server and got its answer.
    auto logs = h.rec->logs();
    auto lastStart = std::find(logs.rbegin(), logs.rend(), "startLlamaServer() called");
    EXPECT_NE(std::find(logs.rbegin(), lastStart, "Model warmup completed"), lastStart);
    auto loaded = payloads(h, "app:modelLoaded");
    ASSERT_FALSE(loaded.empty());
    EXPECT_EQ(loaded.back(), "b.gguf");
}

// Without a public URL the swap ends at "warming_up"; with one it shows the stored code again,
// unless the tunnel that code points to has gone.
TEST(ModelSwap, AnnouncesConnectedAgainOnlyForALiveTunnel) {
    enum class Tunnel { None, Running, Gone };
    struct Case {
        const char* name;
        Tunnel tunnel;
        Words after;  // tunnel:status words sent by the swap
    } cases[] = {
        {"no URL yet", Tunnel::None, {"warming_up"}},
        {"tunnel running", Tunnel::Running, {"warming_up", "connected"}},
        {"tunnel gone", Tunnel::Gone, {"warming_up", "disconnected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness h;
        h.llamaServer();
        std::string url, code, pageCode;
        if (c.tunnel != Tunnel::None) {
            h.client({{"EXIT_ON_FILE", h.exitFile()}, {"EXIT_STATUS", "1"}});
            h.app->tunnel.startTunnel();
            ASSERT_TRUE(h.waitStatus("connected"));
            url = h.statusEvents().back().value("url", "");
            code = h.app->GetQRCode();
            pageCode = h.app->GetChatPageQRCode();
            if (c.tunnel == Tunnel::Gone) {
                h.triggerExit();
                ASSERT_TRUE(h.waitStatus("disconnected"));
            }
        }
        std::size_t before = h.words().size();
        std::string model = h.model("Model.GGUF");
        h.app->handleFileDrop(10, 20, {h.path("notes.txt"), model});
        ASSERT_TRUE(h.rec->waitForLog("Dropped model loaded: Model.GGUF"));

        auto events = h.statusEvents();
        Words after;
        for (std::size_t i = before; i < events.size(); ++i) after.push_back(events[i].value("status", ""));
        EXPECT_EQ(after, c.after);
        EXPECT_EQ(events[before], (nlohmann::json{{"status", "warming_up"}, {"url", ""}, {"data", ""}}));
        if (c.tunnel == Tunnel::Running) {
            EXPECT_EQ(events.back(),
                      (nlohmann::json{{"status", "connected"}, {"url", url}, {"data", code}, {"pageData", pageCode}}));
        }
        EXPECT_EQ(payloads(h, "app:modelLoading"), Words{"Model.GGUF"});
        EXPECT_EQ(payloads(h, "app:modelLoaded"), Words{"Model.GGUF"});
        EXPECT_TRUE(logsInOrder(h.rec->logs(), {"Loading dropped model: " + model, "Dropped model size: 0.00 GB",
                                                "startLlamaServer() called", "Dropped model loaded: Model.GGUF"}));
        EXPECT_EQ(currentModel(h.app), model);
    }
}

// A drop that names no .gguf file, or one that is gone, leaves the running model alone (files that
// cannot be a model: unusable_drop_test.cpp).
TEST(ModelSwap, UnusableDropsLeaveTheRunningServerAlone) {
    AppHarness h;
    h.llamaServer();
    std::string first = h.model("first.gguf");
    runFirstServer(h, first);
    std::shared_ptr<ChildProcess> server;
    server = h.app->server.llamaCmd();

    struct Case {
        std::vector<std::string> paths;
        std::string log;
    } cases[] = {
        {{h.path("notes.txt"), h.path("readme.md")}, "Dropped file is not a .gguf model"},
        {{}, "Dropped file is not a .gguf model"},
        {{h.path("vanished.gguf")}, "ERROR: Cannot access dropped file: stat " + h.path("vanished.gguf") + ": "},
    };
    for (const auto& c : cases) {
        h.rec->clear();
        h.app->handleFileDrop(0, 0, c.paths);
        ASSERT_TRUE(eventually([&] { return hasLog(h, c.log); })) << c.log;
        EXPECT_TRUE(h.rec->named("tunnel:status").empty());
        EXPECT_TRUE(h.rec->named("app:modelLoading").empty());
    }
    EXPECT_EQ(currentModel(h.app), first);
    EXPECT_FALSE(server->exited());
    EXPECT_EQ(h.llamaStarts().size(), 1u);
}

// Another program may take the server's port between the app's look at it and the server's bind.
// That is no fault of the server's or the model's: the server starts again at once, on another
// port, whether the first start or a drop's meets it, and the page hears "starting" once, then
// "running" (this harness has restarts off: none is needed).
TEST(ModelSwap, APortTakenAsTheServerBindsItStartsItAgainAndTheDropLoads) {
    AppHarness h;
    const std::string claim = h.path("port-taken");
    h.llamaServer({{"BIND_FAILS_ONCE", claim}});
    auto llamaWords = [&] {
        std::vector<std::string> words;
        for (const auto& e : h.rec->named("llama:status")) words.push_back(e.payload.value("status", ""));
        return words;
    };
    // Every start beyond the one asked for follows a taken port: the stand-in's, and under load
    // now and then a real one, when another process takes the port the system offered.
    const auto retries = [&] {
        auto logs = h.rec->logs();
        return static_cast<std::size_t>(std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
            return l.starts_with("Another program took port ");
        }));
    };

    runFirstServer(h, h.model("first.gguf"));
    const std::size_t firstRetries = retries();
    EXPECT_GE(firstRetries, 1u) << "the stand-in's first start did not meet a taken port";
    EXPECT_EQ(llamaWords(), (Words{"starting", "running"}));
    EXPECT_EQ(h.llamaStarts().size(), 1 + firstRetries);

    ASSERT_TRUE(h.app->gateway.startProxy());
    std::filesystem::remove(claim);  // the drop's start meets a taken port too
    h.rec->clear();
    const std::string dropped = h.model("dropped.gguf");
    h.app->handleFileDrop(0, 0, {dropped});
    ASSERT_TRUE(h.rec->waitForLog("Dropped model loaded: dropped.gguf", std::chrono::seconds(30)))
        << "last log: " << h.app->GetLatestLog();
    EXPECT_GE(retries(), 1u) << "the drop's first start did not meet a taken port";
    EXPECT_FALSE(hasLog(h, "Dropped model failed to load"));
    EXPECT_EQ(llamaWords(), (Words{"starting", "running"}));
    EXPECT_EQ(currentModel(h.app), dropped);
    EXPECT_EQ(h.llamaStarts().size(), 2 + firstRetries + retries());
}

TEST(ModelSwap, WithoutAServerExecutableReportsTheError) {
    AppHarness h;  // no llama-server anywhere
    std::string model = h.model("big.gguf");
    ASSERT_EQ(::truncate(model.c_str(), 4LL * 1073741824), 0);  // sparse: exactly 4 GiB
    h.app->handleFileDrop(0, 0, {model});
    ASSERT_TRUE(h.waitStatus("error"));
    EXPECT_EQ(h.statusEvents().back(),
              (nlohmann::json{{"status", "error"},
                              {"url", ""},
                              {"data", "llama-server not found. Wait for initial setup to complete."}}));
    EXPECT_TRUE(logsInOrder(h.rec->logs(), {"Loading dropped model: " + model, "Dropped model size: 4.00 GB",
                                            "llama-server binary not available, cannot load dropped model"}));
    EXPECT_EQ(currentModel(h.app), model);
    EXPECT_TRUE(h.rec->named("app:modelLoaded").empty());
}

}  // namespace

namespace {

// A swap that ends while the tunnel is still warming up a fresh URL must not announce that URL
// with a code that has not been built yet; the tunnel's own "connected" brings the code. The
// tunnel's model warm-up hangs on a port that never answers, the swap's fails at once on another.
TEST(ModelSwap, LeavesTheAnnouncementToATunnelStillWarmingUp) {
    AppHarness h([](Settings& s) { s.timings.warmupExchangeLimit = std::chrono::seconds(3); });
    h.llamaServer();
    int hole = listenWithoutAccepting(static_cast<int>(h.app->gateway.port()));
    ASSERT_GE(hole, 0);
    h.client();
    h.app->tunnel.startTunnel();
    ASSERT_TRUE(h.waitStatus("warming_up", kFakeTunnelURL));
    h.app->gateway.setPort(freePort());
    h.app->handleFileDrop(0, 0, {h.model("swap.gguf")});
    ASSERT_TRUE(h.rec->waitForLog("Dropped model loaded: swap.gguf"));
    ASSERT_TRUE(h.waitStatus("connected"));

    std::string code = h.app->GetQRCode();
    ASSERT_EQ(code.rfind("data:image/png;base64,", 0), 0u);
    for (const auto& e : h.statusEvents()) {
        if (e.value("status", "") == "connected") {
            EXPECT_EQ(e.value("url", ""), kFakeTunnelURL);
            EXPECT_EQ(e.value("data", ""), code);
        }
    }
    EXPECT_EQ(h.app->GetStatus(), "connected");
    ::close(hole);
}

}  // namespace

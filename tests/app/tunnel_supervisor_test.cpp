// The tunnel supervisor against the stand-in cloudflared: what the page hears, in which order,
// and what it hears last when the client dies, is stopped or is replaced.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "app_harness.hpp"

using namespace tolvar;
using namespace tolvar::testing;

namespace {

using Words = std::vector<std::string>;
const std::string kPng = "data:image/png;base64,";

TEST(TunnelSupervisor, PublishesTheUrlWarmsUpAndShowsTheCode) {
    AppHarness h;
    h.client();
    h.app->tunnel.startTunnel();
    ASSERT_TRUE(h.waitStatus("connected"));

    EXPECT_EQ(h.words(), (Words{"starting", "warming_up", "connected"}));
    auto events = h.statusEvents();
    EXPECT_EQ(events[0], (nlohmann::json{{"status", "starting"}, {"url", ""}, {"data", ""}}));
    EXPECT_EQ(events[1], (nlohmann::json{{"status", "warming_up"}, {"url", kFakeTunnelURL}, {"data", ""}}));
    EXPECT_EQ(events[2].value("url", ""), kFakeTunnelURL);
    std::string code = events[2].value("data", "");
    EXPECT_EQ(code.rfind(kPng, 0), 0u);
    EXPECT_EQ(h.app->GetQRCode(), code);
    EXPECT_EQ(h.app->board.publicURL(), kFakeTunnelURL);
    // Nothing listens on the gateway's port and the public name does not resolve here: both
    // warm-ups fail, are logged, and the sequence still ends in "connected".
    EXPECT_TRUE(logsInOrder(h.rec->logs(), {"Exposing to internet", "Warming up model before showing QR...",
                                            "Warmup request failed: ", "Warming up tunnel\u2026",
                                            "Tunnel warmup request failed"}))
        << nlohmann::json(h.rec->logs()).dump(1);

    std::string record = readFile(h.recordFile());
    EXPECT_NE(record.find("\ntunnel\n--url\nhttp://127.0.0.1:" + std::to_string(h.app->gateway.port()) + "\n"),
              std::string::npos)
        << record;

    // Stopping kills the client and says nothing more.
    int pid = h.recordedPid();
    ASSERT_GT(pid, 0);
    h.app->tunnel.stopTunnel();
    EXPECT_EQ(h.app->GetStatus(), "stopped");
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
    h.settle();
    EXPECT_EQ(h.words(), (Words{"starting", "warming_up", "connected"}));
    EXPECT_EQ(h.app->GetStatus(), "stopped");
}

TEST(TunnelSupervisor, EveryUrlLineRunsTheWholeCycleAgain) {
    AppHarness h;
    const std::string second = "https://second-url.trycloudflare.com";
    h.client({{"MODE", "twice"}, {"LABEL2", "second-url"}});
    h.app->tunnel.startTunnel();
    ASSERT_TRUE(h.waitStatus("connected", second));

    auto events = h.statusEvents();
    ASSERT_EQ(h.words(), (Words{"starting", "warming_up", "connected", "warming_up", "connected"}));
    EXPECT_EQ(events[1].value("url", ""), kFakeTunnelURL);
    EXPECT_EQ(events[2].value("url", ""), kFakeTunnelURL);
    EXPECT_EQ(events[3].value("url", ""), second);
    EXPECT_NE(events[2].value("data", ""), events[4].value("data", ""));
    EXPECT_EQ(h.app->GetQRCode(), events[4].value("data", ""));
    auto logs = h.rec->logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "Warming up tunnel\u2026"), 2);
}

// How the client ends decides the page's last word.
TEST(TunnelSupervisor, ClientExitStatusDecidesTheLastWord) {
    struct Case {
        const char* name;
        Knobs knobs;
        bool exitAfterConnected;
        Words want;
    } cases[] = {
        {"error exit after connecting", {{"EXIT_STATUS", "1"}}, true,
         {"starting", "warming_up", "connected", "disconnected"}},
        {"clean exit after connecting", {{"EXIT_STATUS", "0"}}, true, {"starting", "warming_up", "connected"}},
        // The client names the service's own host in its failure line: no URL, no code.
        {"quick-tunnel service unreachable", {{"MODE", "fail"}}, false, {"starting", "disconnected"}},
        {"error exit without a URL", {{"MODE", "silent"}, {"EXIT_AFTER_MS", "0"}, {"EXIT_STATUS", "3"}}, false,
         {"starting", "disconnected"}},
        {"clean exit without a URL", {{"MODE", "silent"}, {"EXIT_AFTER_MS", "0"}}, false, {"starting"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness h;
        Knobs knobs = c.knobs;
        if (c.exitAfterConnected) knobs.push_back({"EXIT_ON_FILE", h.exitFile()});
        h.client(knobs);
        h.app->tunnel.startTunnel();
        if (c.exitAfterConnected) {
            ASSERT_TRUE(h.waitStatus("connected"));
            h.triggerExit();
        }
        h.settle();
        EXPECT_EQ(h.words(), c.want);
        EXPECT_EQ(h.app->GetStatus(), c.want.back());
        if (!c.exitAfterConnected) {
            EXPECT_EQ(h.app->GetQRCode(), "");
            EXPECT_EQ(h.app->board.publicURL(), "");
        }
    }
}

// A client that dies while the warm-ups run gets no code: its tunnel is gone. The gateway's port
// swallows the model warm-up until its time limit, and the client exits meanwhile.
TEST(TunnelSupervisor, ClientDyingDuringWarmupsIsNeverAnnouncedConnected) {
    for (const char* exitStatus : {"1", "0"}) {
        SCOPED_TRACE(std::string("exit status ") + exitStatus);
        AppHarness h([](Settings& s) { s.timings.warmupExchangeLimit = std::chrono::milliseconds(1500); });
        int hole = listenWithoutAccepting(static_cast<int>(h.app->gateway.port()));
        ASSERT_GE(hole, 0);
        h.client({{"EXIT_ON_FILE", h.exitFile()}, {"EXIT_STATUS", exitStatus}});
        h.app->tunnel.startTunnel();
        ASSERT_TRUE(h.waitStatus("warming_up"));
        h.triggerExit();
        ASSERT_TRUE(h.rec->waitForLog("Warming up tunnel\u2026"));
        ASSERT_TRUE(h.waitStatus("disconnected"));
        h.settle();
        EXPECT_TRUE(eventually([&] { return h.rec->logs().back().rfind("Tunnel warmup", 0) == 0; }));
        EXPECT_EQ(h.words(), (Words{"starting", "warming_up", "disconnected"}));
        EXPECT_EQ(h.app->GetStatus(), "disconnected");
        EXPECT_EQ(h.app->GetQRCode(), "");
        ::close(hole);
    }
}

TEST(TunnelSupervisor, ReplacedClientsDeathIsIgnored) {
    AppHarness h;
    h.client({{"MODE", "silent"}, {"EXIT_ON_FILE", h.exitFile()}, {"EXIT_STATUS", "1"}});
    h.app->tunnel.startTunnel();
    std::shared_ptr<ChildProcess> first;
    first = h.app->tunnel.tunnelCmd();
    ASSERT_TRUE(first);
    // The shell must have read the first script before it is rewritten.
    ASSERT_TRUE(eventually([&] { return h.recordedPid() == first->pid(); }));
    h.client({{"MODE", "silent"}});
    h.app->tunnel.startTunnel();
    h.triggerExit();
    h.settle(first);
    ASSERT_TRUE(first->exited());
    EXPECT_EQ(h.words(), (Words{"starting", "starting"}));
    EXPECT_EQ(h.app->GetStatus(), "starting");
}

TEST(TunnelSupervisor, StartAndStopWithoutAClient) {
    {
        AppHarness h;  // nothing called cloudflared on PATH or in the data directory
        h.app->tunnel.startTunnel();
        auto events = h.statusEvents();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].value("status", ""), "starting");
        EXPECT_EQ(events[1], (nlohmann::json{{"status", "error"}, {"url", ""}, {"data", "cloudflared not found"}}));
    }
    {
        AppHarness h;
        h.app->tunnel.stopTunnel();
        EXPECT_EQ(h.app->GetStatus(), "stopped");
        EXPECT_TRUE(h.rec->events().empty());
    }
}

// Output the reader cannot use ends nothing but the reading. An over-long line stops the line
// reading, but the rest is still read and thrown away: a client whose error output is neither
// read nor open would block on it, or die of the broken pipe.
TEST(TunnelSupervisor, AnEndlessLineStopsTheReadingButNotTheClient) {
    AppHarness h;
    // Far past the 64 KiB limit, and more than the limit and a pipe hold together.
    writeFile(h.path("prefix"), std::string(300000, 'x'));
    h.client({{"PREFIX_FILE", h.path("prefix")}, {"DONE_FILE", h.path("done")}});
    h.app->tunnel.startTunnel();
    ASSERT_TRUE(h.rec->waitForLog("Tunnel output reading stopped: token too long"));
    ASSERT_TRUE(eventually([&] { return pathExists(h.path("done")); })) << "the client was left blocked";
    std::shared_ptr<ChildProcess> client;
    client = h.app->tunnel.tunnelCmd();
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->exited());
    EXPECT_EQ(h.words(), Words{"starting"});  // the URL after the endless line is never seen
}

TEST(TunnelSupervisor, GarbageBeforeTheUrlIsSkipped) {
    std::string garbage;
    for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 131 + 7) % 256 == '\n' ? 0 : (i * 131 + 7) % 256);
    garbage += "\nhttps://a_b.trycloudflare.com http://plain.trycloudflare.com https://x.y.trycloudflare.com\n";
    AppHarness h;
    writeFile(h.path("prefix"), garbage);
    h.client({{"PREFIX_FILE", h.path("prefix")}});
    h.app->tunnel.startTunnel();
    ASSERT_TRUE(h.waitStatus("connected"));
    EXPECT_EQ(h.words(), (Words{"starting", "warming_up", "connected"}));
    EXPECT_EQ(h.statusEvents()[1].value("url", ""), kFakeTunnelURL);
}

}  // namespace

namespace {

// Everything but the internet: stand-in server, the real gateway, stand-in client. The model is
// warmed through the gateway (the server is still loading at first), the public side does not
// resolve here, and each URL line runs the cycle; the client's death ends it.
TEST(TunnelFlow, FromStartToConnectedThroughTheGatewayAndBack) {
    // Five warm-up attempts a second apart outlast the loading.
    AppHarness h([](Settings& s) { s.timings.warmupPause = std::chrono::seconds(1); });
    h.llamaServer({{"LOAD_MS", "300"}, {"REQUEST_LOG", h.path("requests.log")}});
    h.app->server.setModelPath(h.model("gemma.gguf"));
    h.app->server.startLlamaServer();
    ASSERT_TRUE(h.app->gateway.startProxy());
    ASSERT_TRUE(h.rec->waitForLog("Proxy listening on " + std::to_string(h.app->gateway.port()) + " -> llama-server on " +
                                  std::to_string(h.app->server.port())));

    const std::string second = "https://second-url.trycloudflare.com";
    h.client({{"MODE", "twice"}, {"LABEL2", "second-url"}, {"EXIT_ON_FILE", h.exitFile()}, {"EXIT_STATUS", "1"}});
    h.app->tunnel.startTunnel();
    ASSERT_TRUE(h.waitStatus("connected", second, std::chrono::seconds(60)));

    EXPECT_EQ(h.words(), (Words{"starting", "warming_up", "connected", "warming_up", "connected"}));
    std::vector<std::string> cycle = {"Exposing to internet", "Warming up model before showing QR...",
                                      "Model warmup completed", "Warming up tunnel\u2026",
                                      "Tunnel warmup request failed"};
    std::vector<std::string> both = cycle;
    both.insert(both.end(), cycle.begin(), cycle.end());
    EXPECT_TRUE(logsInOrder(h.rec->logs(), both)) << nlohmann::json(h.rec->logs()).dump(1);
    auto events = h.statusEvents();
    EXPECT_EQ(events[2].value("url", ""), kFakeTunnelURL);
    EXPECT_EQ(events[2].value("data", "").rfind(kPng, 0), 0u);
    EXPECT_EQ(events[4].value("data", ""), h.app->GetQRCode());

    // The warm-ups reached the server through the gateway with the one-token request.
    std::string requests = readFile(h.path("requests.log"));
    EXPECT_NE(requests.find(R"({\"max_tokens\":1,\"messages\":[{\"content\":\"Hi\",\"role\":\"user\"}],\"model\":\"gemma\"})"),
              std::string::npos)
        << requests;

    h.triggerExit();
    ASSERT_TRUE(h.waitStatus("disconnected"));
    EXPECT_EQ(h.app->GetStatus(), "disconnected");
    EXPECT_EQ(h.app->GetQRCode(), events[4].value("data", ""));  // the last code stays
    h.app->gateway.stopProxy();
}

}  // namespace

// Children that end when nobody asked them to come back by themselves: the model server and
// the tunnel client as real child processes, killed from outside as a user or the system would.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "app_harness.hpp"

using namespace tolvar;
using namespace tolvar::testing;
using namespace std::chrono_literals;

namespace {

const std::string kLoadFailed = "Failed to load model or libraries. Restart the app; if it persists, see logs.";

// Restarts on, with short pauses, for the child a test is about.
void quickServerRestarts(Settings& s) {
    s.serverRestart.enabled = true;
    s.serverRestart.firstPause = 50ms;
    s.serverRestart.longestPause = 200ms;
    s.serverRestart.limit = 3;
}

void quickTunnelRestarts(Settings& s) {
    s.tunnelRestart.enabled = true;
    s.tunnelRestart.firstPause = 50ms;
    s.tunnelRestart.longestPause = 200ms;
}

std::vector<nlohmann::json> llamaEvents(const AppHarness& h) {
    std::vector<nlohmann::json> out;
    for (const auto& e : h.rec->named("llama:status")) out.push_back(e.payload);
    return out;
}

int countLlama(const AppHarness& h, const std::string& status) {
    int n = 0;
    for (const auto& e : llamaEvents(h)) n += e.value("status", "") == status;
    return n;
}

bool waitLlamaCount(const AppHarness& h, const std::string& status, int count) {
    return eventually([&] { return countLlama(h, status) >= count; }, 30s);
}

void startServer(AppHarness& h) {
    h.app->server.setModelPath(h.model("gemma.gguf"));
    h.app->server.startLlamaServer();
}

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace

TEST(Restart, AKilledServerComesBackAndAnswersThroughTheGateway) {
    AppHarness h(quickServerRestarts);
    h.llamaServer();
    startServer(h);
    ASSERT_TRUE(waitLlamaCount(h, "running", 1));
    ASSERT_TRUE(h.app->gateway.startProxy());
    auto first = h.app->server.llamaCmd();

    ::kill(first->pid(), SIGKILL);

    ASSERT_TRUE(h.rec->waitForLog("llama-server restarted after exit: signal: killed"));
    ASSERT_TRUE(waitLlamaCount(h, "running", 2));
    EXPECT_TRUE(first->exited());
    EXPECT_EQ(h.llamaStarts().size(), 2u);
    auto reply = http::fetch({.method = "POST",
                              .url = "http://127.0.0.1:" + std::to_string(h.app->gateway.port()) + "/v1/chat/completions",
                              .headers = {{"Content-Type", "application/json"},
                                          {"Authorization", "Bearer " + h.app->gateway.linkKey().current().key}},
                              .body = R"({"messages":[{"role":"user","content":"hi"}]})",
                              .timeout = 10s});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 200);
}

// A server that cannot stay up is started again a few times, then left stopped with an error that
// says so; a server that cannot load its model is tried once more, then left with the load error.
TEST(Restart, AServerThatKeepsEndingRunsOutOfRestarts) {
    struct Case {
        const char* name;
        Knobs knobs;
        std::size_t starts;
        std::string log;
        std::string message;
    } cases[] = {
        {"exits at once", {{"EXIT_AFTER_MS", "0"}, {"EXIT_STATUS", "1"}}, 3,
         "llama-server exited 3 times within 300 s; not restarting it",
         "Server keeps exiting and was not restarted. Restart the app; see logs."},
        {"fails to load", {{"FAIL_LOAD", "1"}}, 2, "llama-server failed to load its model twice; not restarting it",
         kLoadFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness h(quickServerRestarts);
        h.llamaServer(c.knobs);
        startServer(h);
        ASSERT_TRUE(h.rec->waitForLog(c.log));
        ASSERT_TRUE(eventually([&] {
            auto events = llamaEvents(h);
            return !events.empty() && events.back().value("status", "") == "error";
        }));
        h.settle(h.app->server.llamaCmd());
        EXPECT_EQ(h.llamaStarts().size(), c.starts) << "no busy loop of restarts";
        auto events = llamaEvents(h);
        EXPECT_EQ(events.back(), (nlohmann::json{{"status", "error"}, {"message", c.message}}));
        EXPECT_EQ(h.app->board.llamaStatus(), "error");
    }
}

TEST(Restart, AKilledTunnelClientComesBackWithANewURLAndANewCode) {
    AppHarness h(quickTunnelRestarts);
    h.clientWithAFreshURLEachRun();
    h.app->tunnel.startTunnel();
    ASSERT_TRUE(h.waitStatus("connected", AppHarness::runURL(1)));
    std::string firstCode = h.app->GetQRCode();
    ASSERT_FALSE(firstCode.empty());

    ::kill(h.app->tunnel.tunnelCmd()->pid(), SIGKILL);

    ASSERT_TRUE(h.rec->waitForLog("Tunnel restarted after exit: signal: killed"));
    ASSERT_TRUE(h.waitStatus("connected", AppHarness::runURL(2)));
    EXPECT_NE(h.app->GetQRCode(), firstCode);
    EXPECT_EQ(h.app->board.publicURL(), AppHarness::runURL(2));
    auto words = h.words();
    // connected, then the exit, then the spinner again while the new client comes up.
    auto it = std::find(words.begin(), words.end(), "connected");
    ASSERT_NE(it, words.end());
    EXPECT_EQ(std::vector<std::string>(it, words.end()),
              (std::vector<std::string>{"connected", "disconnected", "starting", "warming_up", "connected"}));
}

// A client that prints its URL and dies while the warm-ups run is started again, and the new
// client's URL is the one announced.
TEST(Restart, ATunnelClientDyingDuringItsWarmupsIsReplacedByOneThatConnects) {
    AppHarness h([](Settings& s) {
        quickTunnelRestarts(s);
        s.timings.warmupExchangeLimit = 3s;
    });
    int hole = listenWithoutAccepting(static_cast<int>(h.app->gateway.port()));  // warm-ups wait
    ASSERT_GE(hole, 0);
    h.clientWithAFreshURLEachRun();
    h.app->tunnel.startTunnel();
    ASSERT_TRUE(h.waitStatus("warming_up", AppHarness::runURL(1)));
    ::kill(h.app->tunnel.tunnelCmd()->pid(), SIGKILL);
    ASSERT_TRUE(h.rec->waitForLog("Tunnel restarted after exit: signal: killed"));
    ASSERT_TRUE(h.waitStatus("connected", AppHarness::runURL(2)));
    for (const auto& e : h.statusEvents()) {
        if (e.value("status", "") == "connected") {
            EXPECT_EQ(e.value("url", ""), AppHarness::runURL(2));
        }
    }
    ::close(hole);
}

// Quit while both children wait out a restart pause: shutdown returns with no child alive, no
// restart made and no status sent.
TEST(Restart, QuitDuringABackOffPauseLeavesNoChildAndSendsNoStatus) {
    AppHarness h([](Settings& s) {
        s.serverRestart.enabled = s.tunnelRestart.enabled = true;
        s.serverRestart.firstPause = s.tunnelRestart.firstPause = 30s;
    });
    h.llamaServer();
    h.clientWithAFreshURLEachRun();
    startServer(h);
    h.app->tunnel.startTunnel();
    ASSERT_TRUE(waitLlamaCount(h, "running", 1));
    ASSERT_TRUE(h.waitStatus("connected"));
    int server = h.app->server.llamaCmd()->pid();
    int client = h.app->tunnel.tunnelCmd()->pid();
    ::kill(server, SIGKILL);
    ::kill(client, SIGKILL);
    ASSERT_TRUE(h.rec->waitForLog("llama-server exited: signal: killed"));
    ASSERT_TRUE(h.waitStatus("disconnected"));
    h.settle();
    std::size_t before = h.rec->events().size();

    h.app->shutdown(nullptr);

    auto events = h.rec->events();
    for (std::size_t i = before; i < events.size(); ++i) EXPECT_EQ(events[i].name, "app:log") << events[i].payload.dump();
    for (const auto& line : h.rec->logs()) {
        EXPECT_EQ(line.find("restarted after exit"), std::string::npos) << line;
    }
    EXPECT_EQ(h.llamaStarts().size(), 1u);
    for (const auto& [pid, args] : h.llamaStarts()) EXPECT_FALSE(alive(pid)) << args;
    EXPECT_FALSE(alive(h.recordedPid()));
}

// What "Try again" asks of each supervisor: a child that runs stays; one that ended while its
// restart waits out a pause is started at once, and that restart never comes.
TEST(Restart, AStartUnlessRunningLeavesARunningChildAndTakesThePlaceOfAPendingRestart) {
    constexpr auto kPause = 1s;
    AppHarness h([&](Settings& s) {
        s.serverRestart.enabled = s.tunnelRestart.enabled = true;
        s.serverRestart.firstPause = s.tunnelRestart.firstPause = kPause;
    });
    h.llamaServer();
    h.clientWithAFreshURLEachRun();
    startServer(h);
    h.app->tunnel.startTunnel();
    ASSERT_TRUE(waitLlamaCount(h, "running", 1));
    ASSERT_TRUE(h.waitStatus("connected", AppHarness::runURL(1)));

    const auto server = h.app->server.llamaCmd();
    const auto client = h.app->tunnel.tunnelCmd();
    h.app->server.startUnlessRunning();
    h.app->tunnel.startUnlessRunning();
    EXPECT_EQ(h.app->server.llamaCmd(), server);
    EXPECT_EQ(h.app->tunnel.tunnelCmd(), client);
    EXPECT_EQ(h.llamaStarts().size(), 1u);

    ::kill(server->pid(), SIGKILL);
    ::kill(client->pid(), SIGKILL);
    ASSERT_TRUE(waitLlamaCount(h, "stopped", 1));
    ASSERT_TRUE(h.waitStatus("disconnected"));
    h.app->server.startUnlessRunning();
    h.app->tunnel.startUnlessRunning();
    ASSERT_TRUE(waitLlamaCount(h, "running", 2));
    ASSERT_TRUE(h.waitStatus("connected", AppHarness::runURL(2)));
    // Past the pause: the restarts it held were superseded (or, on a slow machine, came first and
    // were the start): one new server and one new client either way.
    std::this_thread::sleep_for(kPause + 500ms);
    EXPECT_EQ(h.llamaStarts().size(), 2u);
    EXPECT_EQ(h.app->board.publicURL(), AppHarness::runURL(2));
    EXPECT_TRUE(alive(h.app->server.llamaCmd()->pid()));
    EXPECT_TRUE(alive(h.app->tunnel.tunnelCmd()->pid()));
}

// A server that runs but reports an error (its context ran out) is what "Try again" starts
// afresh: the old one ends before the new one is started.
TEST(Restart, AStartUnlessRunningReplacesAServerThatRunsInError) {
    AppHarness h;
    h.llamaServer();
    startServer(h);
    ASSERT_TRUE(waitLlamaCount(h, "running", 1));
    // Nothing a serving server prints sets the error any more (its log quotes clients); the
    // board's word is what the supervisor goes by.
    h.app->board.setLlamaStatus(llama::Error, "Context/KV-cache limit reached.");
    const auto first = h.app->server.llamaCmd();
    ASSERT_FALSE(first->exited());

    h.app->server.startUnlessRunning();

    ASSERT_TRUE(waitLlamaCount(h, "running", 2));
    EXPECT_TRUE(first->exited()) << "the old server ended before the new one started";
    EXPECT_EQ(h.llamaStarts().size(), 2u);
    EXPECT_TRUE(alive(h.app->server.llamaCmd()->pid()));
}

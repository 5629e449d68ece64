// A model dropped on the window while a first run downloads its model: the pipeline's start,
// when the download is in, takes its turn after the drop's. A dropped model that loads is the one
// that serves afterwards; one the server cannot load leaves the turn to the downloaded model.
// The whole app against the stand-in hub, llama-server and cloudflared (both on PATH, so the
// model is all that downloads).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>

#include "app/orchestration/app.hpp"
#include "app/core/settings.hpp"
#include "fakes/http_server/fake_http_server.hpp"
#include "modelserver/gemma3n_gguf.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using namespace tolvar::testing;
using namespace std::chrono_literals;

namespace {

const std::string kRepo = "unsloth/gemma-3n-E4B-it-GGUF";
const std::string kModelFile = "gemma-3n-E4B-it-Q4_K_M.gguf";

std::string ggufOf(const std::string& architecture) {
    GgufWriter w;
    w.kvStr("general.architecture", architecture);
    return w.header();
}

// A chat through the gateway with the link's key: the status and the model that answered.
std::pair<long, std::string> chat(App& app) {
    auto reply = http::fetch({.method = "POST",
                              .url = "http://127.0.0.1:" + std::to_string(app.gateway.port()) + "/" +
                                     app.gateway.linkKey().current().key + "/v1/chat/completions",
                              .headers = {{"Content-Type", "application/json"}},
                              .body = R"({"messages":[{"role":"user","content":"hi"}]})",
                              .timeout = 20s});
    if (!reply) return {0, reply.error().text()};
    auto body = nlohmann::json::parse(reply->body, nullptr, false);
    return {reply->status, body.is_object() ? body.value("model", "") : reply->body};
}

bool hasLog(const EventRecorder& rec, const std::string& line) {
    const auto logs = rec.logs();
    return std::find(logs.begin(), logs.end(), line) != logs.end();
}

// The servers launched, by the model each was given.
std::vector<std::string> launchedModels(const EventRecorder& rec) {
    std::vector<std::string> out;
    for (const auto& line : rec.logs()) {
        auto at = line.find(" [-m ");
        if (!line.starts_with("Starting: ") || at == std::string::npos) continue;
        auto from = at + 5;
        out.push_back(baseName(line.substr(from, line.find(' ', from) - from)));
    }
    return out;
}

}  // namespace

TEST(FirstRun, ADropDuringTheModelDownloadTakesItsTurnBeforeThePipelinesStart) {
    struct Case {
        const char* name;
        std::string dropped;       // file name
        std::string architecture;  // what its header names
        std::string afterDrop;     // the drop's last log line
        std::string serves;        // the model that answers once the pipeline is through
        std::vector<std::string> launched;  // the models of every server launched, in order
    };
    const Case cases[] = {
        {"a model", "dropped.gguf", "gemma3n", "Dropped model loaded: dropped.gguf", "dropped.gguf", {"dropped.gguf"}},
        // A projector file: the server has no code for its architecture. Nothing ran before it,
        // so the turn goes back to the model on its way.
        {"a projector the server cannot load", "mmproj-F16.gguf", "clip", "No earlier model to go back to",
         kModelFile, {"mmproj-F16.gguf", kModelFile}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        trustTestCa();
        ScopedEnv path("PATH", "/usr/bin:/bin");
        PathDir bin;
        bin.link("llama-server", FAKE_LLAMA_SERVER);
        bin.link("cloudflared", FAKE_CLOUDFLARED);
        ScopedEnv noGpu("TOLVAR_VULKAN_LOADER", "libtolvar-test-no-vulkan.so.1");

        // The hub holds the model back until the test lets it through: until then every request
        // for its bytes is answered with a header and nothing more, and the download waits.
        const std::string model = ggufOf("gemma3n");
        std::atomic<bool> released{false};
        FakeHttpServer net;
        net.route("/tolvar.txt", [](const FakeRequest&) { return FakeReply::text(200, "1\n"); });
        net.route("/api/models/" + kRepo, [](const FakeRequest&) {
            return FakeReply::text(200, R"({"id":"x","siblings":[{"rfilename":")" + kModelFile + R"("}]})",
                                   "application/json");
        });
        net.routePrefix("/" + kRepo + "/resolve/main/", [&](const FakeRequest& req) {
            if (req.method == "GET" && !released) return FakeReply::stalled("", std::nullopt);
            return FakeReply::file(req, model);
        });
        ScopedEnv hub("TOLVAR_HUB_BASE_URL", net.url());
        ScopedEnv version("TOLVAR_VERSION_BASE_URL", net.url());
        ScopedEnv domain("TOLVAR_TUNNEL_DOMAIN", "localhost");

        Settings settings = Settings::fromEnvironment();
        settings.gatewayPort = freePort();
        settings.llamaPort = freePort();
        settings.timings.versionFetchLimit = 5s;
        settings.timings.warmupPause = 10ms;
        settings.timings.warmupExchangeLimit = 10s;
        settings.timings.swapPause = 10ms;
        settings.timings.tunnelWarmupLimit = 5s;
        // Every request of the model stage may stall this long (the hub's answers, under load, too).
        settings.timings.downloadStallLimit = 3s;
        settings.timings.downloadRetryFirstPause = 50ms;
        settings.timings.downloadRetryLongestPause = 200ms;
        // The first unexpected exit ends the server's restarts: it gives up at once.
        settings.serverRestart.limit = 1;

        EventRecorder rec;  // made first, gone last
        auto app = std::make_unique<App>(settings);
        app->startup(&rec);
        ASSERT_TRUE(rec.waitFor(
            [](const RecordedEvent& e) {
                return e.name == "tunnel:status" && e.payload["status"] == "downloading" && e.payload["url"] == kModelFile;
            },
            60s))
            << "no model download; last log: " << app->GetLatestLog();

        const std::string dropped = home.path() + "/" + c.dropped;
        writeFile(dropped, ggufOf(c.architecture));
        app->handleFileDrop(0, 0, {dropped});
        ASSERT_TRUE(rec.waitForLog(c.afterDrop, 60s)) << "last log: " << app->GetLatestLog();
        const std::string usingModel = "Using model: " + home.dataDir() + "/models/" + kModelFile;
        EXPECT_FALSE(hasLog(rec, usingModel)) << "the download was through before the drop was";

        released = true;
        ASSERT_TRUE(rec.waitForLog("Exposing to internet\u2026", 60s)) << "last log: " << app->GetLatestLog();
        EXPECT_TRUE(hasLog(rec, usingModel));
        EXPECT_EQ(hasLog(rec, "Keeping the dropped model: " + c.dropped), c.serves == c.dropped);
        ASSERT_TRUE(eventually([&] { return app->server.listeningPort() != 0; })) << "no model serves";

        EXPECT_EQ(chat(*app), std::make_pair(200L, c.serves));
        EXPECT_EQ(baseName(app->server.modelPath()), c.serves);
        EXPECT_EQ(launchedModels(rec), c.launched);

        // The server of the model that serves dies and is given up: "Try again" starts that same
        // model once more, whether the user dropped it or the pipeline chose it.
        const int pid = app->server.llamaCmd()->pid();
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return app->GetLlamaStatus().status == "error"; }, 30s)) << app->GetLatestLog();
        app->TryAgain();
        ASSERT_TRUE(eventually([&] { return app->server.listeningPort() != 0 && app->server.llamaCmd()->pid() != pid; },
                               60s))
            << "the server was not started again; last log: " << app->GetLatestLog();
        EXPECT_EQ(chat(*app), std::make_pair(200L, c.serves));
        EXPECT_EQ(launchedModels(rec).back(), c.serves);
        app->shutdown(&rec);
    }
}

// A first start from an empty home: llama.cpp, the model and cloudflared all come from the
// stand-in services as this platform's release files (Linux: the ubuntu-x64 archive with its .so
// chain and the bare tunnel client), the installed server runs from its install folder, the page hears the first-run reports in order, and the app reaches
// "connected". A second start in the same home then uses what is on disk and asks the hub
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "app/app.hpp"
#include "app/core/settings.hpp"
#include "app/provisioning/sha256.hpp"
#include "fakes/http_server/fake_http_server.hpp"
#include "support/test_support.hpp"
#include "fixture.hpp"

using namespace tolvar;
using namespace tolvar::testing;
using namespace std::chrono_literals;

namespace {

const std::string kRepo = "unsloth/gemma-3n-E4B-it-GGUF";
const std::string kModelFile = "gemma-3n-E4B-it-Q4_K_M.gguf";

void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// One line per event: "log TEXT", "status WORD URL", "progress", "llama WORD".
std::vector<std::string> transcript(const EventRecorder& rec) {
    std::vector<std::string> out;
    for (const auto& e : rec.events()) {
        if (e.name == "app:log") {
            out.push_back("log " + e.payload.get<std::string>());
        } else if (e.name == "tunnel:status") {
            out.push_back("status " + e.payload["status"].get<std::string>() + " " + e.payload["url"].get<std::string>());
        } else if (e.name == "tunnel:download") {
            out.push_back("progress");
        } else if (e.name == "llama:status") {
            out.push_back("llama " + e.payload["status"].get<std::string>());
        }
    }
    return out;
}

std::unique_ptr<App> newApp() {
    Settings settings = Settings::fromEnvironment();
    settings.targetPort = freePort();
    settings.llamaPort = freePort();
    settings.timings.versionFetchLimit = 5s;
    settings.timings.warmupPause = 10ms;
    settings.timings.warmupExchangeLimit = 30s;
    settings.timings.swapPause = 10ms;
    settings.timings.tunnelWarmupLimit = 5s;
    settings.timings.probeLimit = 10s;
    return std::make_unique<App>(settings);
}

bool connected(const EventRecorder& rec) {
    return rec.waitFor([](const RecordedEvent& e) { return e.name == "tunnel:status" && e.payload["status"] == "connected"; },
                       120s);
}

}  // namespace

TEST(FirstRun, EmptyHomeReachesConnectedAndASecondStartUsesWhatIsOnDisk) {
    TempHome home;
    trustTestCa();

    ScopedEnv path("PATH", "/usr/bin:/bin");  // no llama-server or cloudflared of the machine's own

    // The stand-in programs, packed the way this platform's releases pack the real ones: on
    // Linux a llama-<tag>/ folder whose server links its library through a .so chain, and the
    // bare tunnel client; on a Mac the server with its .dylib and a .tgz holding the client.
#ifdef FAKE_LINKED_DIR
    std::string llamaArchive = buildTarGz(linuxLlamaRelease());
    std::string cloudflaredArchive = readFile(FAKE_CLOUDFLARED);
    const std::string serverEntry = "llama-b7668/llama-server";
#else
    std::string llamaArchive = buildTarGz({
        tarDir("llama-b7668/"),
        tarFile("llama-b7668/bin/llama-server", readFile(FAKE_LLAMA_SERVER), 0755),
        tarFile("llama-b7668/bin/libllama.1.dylib", "not a real library"),
        tarFile("llama-b7668/LICENSE", "MIT"),
    });
    std::string cloudflaredArchive = buildTarGz({tarFile("cloudflared", readFile(FAKE_CLOUDFLARED), 0755)});
    const std::string serverEntry = "llama-b7668/bin/llama-server";
#endif
    std::string model(300'000, 'g');

    FakeHttpServer net;  // the hub, the release service and the publisher's server in one
    net.route("/tolvar.txt", [](const FakeRequest&) { return FakeReply::text(200, "1\n"); });
    net.route("/api/models/" + kRepo, [](const FakeRequest&) {
        return FakeReply::text(200, R"({"id":"x","siblings":[{"rfilename":"README.md"},{"rfilename":")" + kModelFile +
                                        R"("}]})", "application/json");
    });
    net.routePrefix("/" + kRepo + "/resolve/main/", [model](const FakeRequest& req) {
        FakeReply r = FakeReply::file(req, model);
        r.pieceSize = 64 * 1024;
        return r;
    });
    net.route(kLlamaPath, [llamaArchive](const FakeRequest& req) { return FakeReply::file(req, llamaArchive); });
    net.route(kCloudflaredPath, [cloudflaredArchive](const FakeRequest& req) {
        return FakeReply::file(req, cloudflaredArchive);
    });

    setEnv("TOLVAR_HUB_BASE_URL", net.url());
    setEnv("TOLVAR_RELEASES_BASE_URL", net.url());
    setEnv("TOLVAR_VERSION_BASE_URL", net.url());
    setEnv("TOLVAR_TUNNEL_DOMAIN", "localhost");
    setEnv("TOLVAR_LLAMA_ARCHIVE_SHA256", sha256Hex(llamaArchive));
    setEnv("TOLVAR_CLOUDFLARED_ARCHIVE_SHA256", sha256Hex(cloudflaredArchive));

    const std::string dataDir = home.dataDir();
    const std::string modelPath = dataDir + "/models/" + kModelFile;

    // ---- first start -------------------------------------------------------------------------
    EventRecorder first;
    auto app = newApp();
    app->startup(&first);
    ASSERT_TRUE(connected(first)) << "never connected; last log: " << app->GetLatestLog();

    expectInOrder(transcript(first), {
        "log App starting...",
        "log No existing model found",
        "log Starting services...",
        "log Checking for llama-server at: ",
        "log llama-server not found, downloading...",
        "status downloading llama.cpp",
        "progress",
        "log Extracting: " + serverEntry + " -> " + dataDir + "/.staging-llama.cpp-*",
        "log Cleared quarantine on " + dataDir + "/llama.cpp",
        "log Installed llama.cpp b7668 in " + dataDir + "/llama.cpp",
        "log llama.cpp downloaded successfully",
        "log llama-server path after download: " + dataDir + "/llama.cpp/llama-server",
        "log System RAM detected: *",
        "status downloading " + kModelFile,
        "progress",
        "log Model downloaded: " + modelPath,
        "log Using model: " + modelPath,
        "log Cleared quarantine on " + dataDir,
        "log Starting llama server...",
        "llama starting",
        "log Starting local proxy...",
        "log Proxy listening on *",
        "log Exposing to internet\u2026",
        "status downloading cloudflared",
        "progress",
        "log Cleared quarantine on " + dataDir + "/cloudflared",
        "log Installed cloudflared 2025.11.1 in " + dataDir + "/cloudflared",
        "log Cleared quarantine on " + dataDir,
        "status starting *",
        "log Exposing to internet",
        "status warming_up https://*",
        "log Warming up model before showing QR...",
        "log Model warmup completed",  // through the gateway to the stand-in server
        "log Warming up tunnel\u2026",
        "status connected https://*",
    });
    auto connectedEvent = first.named("tunnel:status").back().payload;
    EXPECT_EQ(connectedEvent["status"], "connected");
    EXPECT_NE(connectedEvent["data"], "");
    EXPECT_TRUE(first.waitFor([](const RecordedEvent& e) { return e.name == "llama:status" && e.payload["status"] == "running"; }));

    EXPECT_EQ(readFile(modelPath), model);
    EXPECT_EQ(readFile(dataDir + "/cloudflared/cloudflared"), readFile(FAKE_CLOUDFLARED));
#ifdef FAKE_LINKED_DIR
    // The release for Linux is a CPU build: nothing is offloaded to a GPU.
    {
        const auto logs = first.logs();
        EXPECT_NE(std::find(logs.begin(), logs.end(), "No GPU offload: the llama.cpp release for Linux is a CPU build"),
                  logs.end());
        auto start = std::find_if(logs.begin(), logs.end(), [&](const std::string& line) {
            return line.starts_with("Starting: " + dataDir + "/llama.cpp/llama-server [");
        });
        ASSERT_NE(start, logs.end());
        EXPECT_NE(start->find(" --n-gpu-layers 0 "), std::string::npos) << *start;
    }
    auto installed = linuxLlamaInstall();
    installed.insert({"cloudflared/", "cloudflared/cloudflared (0755)", "cloudflared/.release (0644)", "models/",
                      "models/" + kModelFile + " (0644)"});
    EXPECT_EQ(installedTreeOf(dataDir), installed);
#endif
    EXPECT_EQ(net.requestCount(kLlamaPath), 1u);
    EXPECT_EQ(net.requestCount(kCloudflaredPath), 1u);
    app->shutdown(&first);

    // ---- second start in the same home -------------------------------------------------------
    net.clearRequests();
    EventRecorder second;
    auto again = newApp();
    again->startup(&second);
    ASSERT_TRUE(connected(second)) << "never connected; last log: " << again->GetLatestLog();

    auto logs = second.logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Found existing model: " + modelPath), logs.end());
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Checking for llama-server at: " + dataDir + "/llama.cpp/llama-server"), logs.end());
    auto statuses = second.statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "downloading"), 0);
    expectInOrder(statuses, {"starting", "warming_up", "connected"});
    for (const auto& req : net.requests()) {
        EXPECT_EQ(req.path, "/tolvar.txt") << "the second start asked for " << req.method << " " << req.target;
    }
    again->shutdown(&second);
}

// A first start from an empty home: llama.cpp, the model and cloudflared all come from the
// stand-in services as this platform's release files (Linux: the ubuntu-x64 archive with its .so
// chain and the bare tunnel client), the installed server runs from its install folder, the page hears the first-run reports in order, and the app reaches
// "connected". A second start in the same home then uses what is on disk and asks the hub
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <list>
#include <thread>

#include "app/app.hpp"
#include "app/core/settings.hpp"
#include "app/provisioning/sha256.hpp"
#include "support/child_process.hpp"
#include "fakes/http_server/fake_http_server.hpp"
#include "support/files.hpp"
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

// One start of the app in the rig's home; it shuts down when it goes.
struct Start {
    Start() : app(newApp()) { app->startup(&rec); }
    ~Start() { app->shutdown(&rec); }
    ::testing::AssertionResult reachesConnected() const {
        if (connected(rec)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "never connected; last log: " << app->GetLatestLog();
    }
    EventRecorder rec;  // made first, gone last
    std::unique_ptr<App> app;
};

// This platform's two release files, packed the way its releases pack the real programs (see the
// first test), and the entry of the server in the llama.cpp archive.
struct Releases {
    std::string llama, cloudflared, serverEntry;
};
Releases thisPlatformsReleases() {
#ifdef FAKE_LINKED_DIR
    return {buildTarGz(linuxLlamaRelease()), readFile(FAKE_CLOUDFLARED), "llama-b7668/llama-server"};
#else
    return {buildTarGz({
                tarDir("llama-b7668/"),
                tarFile("llama-b7668/bin/llama-server", readFile(FAKE_LLAMA_SERVER), 0755),
                tarFile("llama-b7668/bin/libllama.1.dylib", "not a real library"),
                tarFile("llama-b7668/LICENSE", "MIT"),
            }),
            buildTarGz({tarFile("cloudflared", readFile(FAKE_CLOUDFLARED), 0755)}), "llama-b7668/bin/llama-server"};
#endif
}

std::size_t countLogs(const EventRecorder& rec, const std::string& line) {
    auto logs = rec.logs();
    return static_cast<std::size_t>(std::count(logs.begin(), logs.end(), line));
}

std::vector<std::string> errors(const EventRecorder& rec) {
    std::vector<std::string> out;
    for (const auto& e : rec.named("tunnel:status"))
        if (e.payload["status"] == "error") out.push_back(e.payload["data"].get<std::string>());
    return out;
}

// A home with the model in place and the stand-in services for the rest: the publisher's server
// and the release service (llama.cpp as `llamaRoute` serves it, or 404 without; the tunnel
// client), with the digests of this platform's releases pinned. No GPU, no programs of the
// machine's own.
struct FailingFirstRun {
    explicit FailingFirstRun(FakeHandler llamaRoute, bool modelInPlace = true) {
        trustTestCa();
        net.route("/tolvar.txt", [](const FakeRequest&) { return FakeReply::text(200, "1\n"); });
        if (llamaRoute) net.route(kLlamaPath, std::move(llamaRoute));
        net.route(kCloudflaredPath, [this](const FakeRequest& req) { return FakeReply::file(req, release.cloudflared); });
        for (auto [name, value] : {std::pair{"TOLVAR_RELEASES_BASE_URL", net.url()},
                                   {"TOLVAR_VERSION_BASE_URL", net.url()},
                                   {"TOLVAR_HUB_BASE_URL", std::string("http://127.0.0.1:9")},
                                   {"TOLVAR_TUNNEL_DOMAIN", std::string("localhost")},
                                   {"TOLVAR_LLAMA_ARCHIVE_SHA256", sha256Hex(release.llama)},
                                   {"TOLVAR_CLOUDFLARED_ARCHIVE_SHA256", sha256Hex(release.cloudflared)}}) {
            env.emplace_back(name, value);
        }
        makeDirectories(home.dataDir() + "/models");
        if (modelInPlace) writeFile(home.dataDir() + "/models/" + kModelFile, std::string(300'000, 'g'));
    }
    // Serves the genuine release from now on.
    void fix() {
        net.route(kLlamaPath, [this](const FakeRequest& req) { return FakeReply::file(req, release.llama); });
    }

    TempHome home;
    ScopedEnv path{"PATH", "/usr/bin:/bin"};
    ScopedEnv noGpu{"TOLVAR_VULKAN_LOADER", "libtolvar-test-no-vulkan.so.1"};
    const Releases release = thisPlatformsReleases();
    FakeHttpServer net;
    std::list<ScopedEnv> env;
};

}  // namespace

TEST(FirstRun, EmptyHomeReachesConnectedAndASecondStartUsesWhatIsOnDisk) {
    TempHome home;
    trustTestCa();

    ScopedEnv path("PATH", "/usr/bin:/bin");  // no llama-server or cloudflared of the machine's own
    ScopedEnv noGpu("TOLVAR_VULKAN_LOADER", "libtolvar-test-no-vulkan.so.1");  // the CPU build, whatever this machine has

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

// A first start whose llama.cpp download fails says why, with the error's own text, and the
// run is finished by "Try again" once the release service serves the release; a further run
// while everything is up finds every stage done and starts nothing a second time.
TEST(FirstRun, AFailedDownloadSaysWhyAndTryAgainFinishesTheRunOnceTheServiceIsFixed) {
    const std::string wrong = "not the pinned archive";
    struct Case {
        const char* name;
        FakeHandler broken;
        std::string error;  // after "Failed to download llama.cpp: "
        bool digest;        // the error names the pinned digest at its end
    } cases[] = {
        {"no route", nullptr, "download failed with status: 404", false},
        {"a digest mismatch", [wrong](const FakeRequest& req) { return FakeReply::file(req, wrong); },
         "archive failed verification: sha256 " + sha256Hex(wrong) + ", expected ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailingFirstRun rig(c.broken);
        const std::string error = "Failed to download llama.cpp: " + c.error + (c.digest ? sha256Hex(rig.release.llama) : "");
        Start start;
        App& app = *start.app;
        ASSERT_TRUE(start.rec.waitFor([](const RecordedEvent& e) {
            return e.name == "tunnel:status" && e.payload["status"] == "error";
        }, 60s)) << "no failure; last log: " << app.GetLatestLog();
        EXPECT_EQ(errors(start.rec), std::vector<std::string>{error});
        EXPECT_EQ(app.GetStatus(), "error");
        EXPECT_EQ(app.GetError(), error) << "a page that loads now shows it too";

        rig.fix();
        app.TryAgain();
        ASSERT_TRUE(start.reachesConnected());
        EXPECT_TRUE(start.rec.waitFor([](const RecordedEvent& e) {
            return e.name == "llama:status" && e.payload["status"] == "running";
        }));
        EXPECT_EQ(app.GetError(), "");
        expectInOrder(start.rec.logs(), {
            "Starting services...",
            "ERROR downloading llama.cpp: " + error.substr(std::string("Failed to download llama.cpp: ").size()),
            "Starting services...",
            "llama-server not found, downloading...",
            "llama.cpp downloaded successfully",
            "Using model: " + rig.home.dataDir() + "/models/" + kModelFile,
            "Starting llama server...",
            "startLlamaServer() called",
            "Starting local proxy...",
            "Exposing to internet\u2026",
        });

        // What "Try again" runs, once more with everything up.
        const auto server = app.server.llamaCmd();
        const auto client = app.tunnel.tunnelCmd();
        auto startings = [&] {
            auto words = start.rec.statuses();
            return std::count(words.begin(), words.end(), "starting");
        };
        const auto clientStarts = startings();
        rig.net.clearRequests();
        app.startServices();
        EXPECT_EQ(countLogs(start.rec, "Starting services..."), 3u);
        EXPECT_EQ(app.server.llamaCmd(), server);
        EXPECT_FALSE(server->exited());
        EXPECT_EQ(app.tunnel.tunnelCmd(), client);
        EXPECT_FALSE(client->exited());
        EXPECT_EQ(countLogs(start.rec, "startLlamaServer() called"), 1u) << "no second server";
        EXPECT_EQ(startings(), clientStarts) << "no second tunnel client";
        EXPECT_EQ(start.rec.statuses().back(), "connected") << "the client that runs says where it stands";
        EXPECT_EQ(app.GetStatus(), "connected");
        EXPECT_EQ(rig.net.requestCount(), 0u) << "everything was found in place";
    }
}

// The model's download fails on a first start: the tunnel still comes up and the model server's
// status says why. "Try again" fetches the model once the hub serves it and starts the server,
// and the status comes back from "downloading" to "connected" with the client that ran all along.
TEST(FirstRun, AFailedModelDownloadIsFinishedByTryAgainAndTheStatusComesBackToConnected) {
    FailingFirstRun rig([](const FakeRequest&) { return FakeReply::text(404, "Not Found"); }, false);
    rig.fix();
    const std::string model(300'000, 'g');
    rig.net.route("/api/models/" + kRepo, [](const FakeRequest&) {
        return FakeReply::text(200, R"({"id":"x","siblings":[{"rfilename":")" + kModelFile + R"("}]})",
                               "application/json");
    });
    ScopedEnv hub("TOLVAR_HUB_BASE_URL", rig.net.url());  // the model file is not there yet: 404
    Start start;
    App& app = *start.app;
    ASSERT_TRUE(start.reachesConnected());
    ASSERT_TRUE(start.rec.waitFor([](const RecordedEvent& e) {
        return e.name == "llama:status" && e.payload["status"] == "error";
    }));
    const LlamaReport failed = app.GetLlamaStatus();
    EXPECT_EQ(failed.status, "error");
    EXPECT_TRUE(failed.message.starts_with("Failed to prepare model: ")) << failed.message;
    const auto client = app.tunnel.tunnelCmd();
    const std::size_t before = start.rec.statuses().size();

    rig.net.routePrefix("/" + kRepo + "/resolve/main/", [model](const FakeRequest& req) { return FakeReply::file(req, model); });
    app.TryAgain();
    ASSERT_TRUE(start.rec.waitFor([](const RecordedEvent& e) {
        return e.name == "llama:status" && e.payload["status"] == "running";
    }, 60s)) << app.GetLatestLog();
    ASSERT_TRUE(eventually([&] { return start.rec.statuses().size() >= before + 2; }));
    const auto statuses = start.rec.statuses();
    EXPECT_EQ(std::vector<std::string>(statuses.begin() + static_cast<long>(before), statuses.end()),
              (std::vector<std::string>{"downloading", "connected"}));
    EXPECT_EQ(app.GetStatus(), "connected");
    EXPECT_EQ(app.tunnel.tunnelCmd(), client) << "the client that ran all along";
    EXPECT_EQ(readFile(rig.home.dataDir() + "/models/" + kModelFile), model);
}

// "Try again" while a run is under way asks for one more after it: runs never overlap, however
// often it is asked. Nothing runs before start-up has begun the pipeline, nor after shutdown.
TEST(FirstRun, TryAgainRunsThePipelineOnceMoreAfterTheRunUnderWayAndNeverBesideIt) {
    // A slow download that fails its digest at the end: each run takes a moment, then fails.
    FailingFirstRun rig([](const FakeRequest& req) {
        FakeReply r = FakeReply::file(req, std::string(400 * 1024, 'x'));
        r.pieceSize = 16 * 1024;
        r.pieceDelay = 25ms;
        return r;
    });
    EventRecorder rec;
    auto app = newApp();
    app->TryAgain();  // before start-up: nothing to run again

    app->startup(&rec);
    ASSERT_TRUE(rec.waitFor([](const RecordedEvent& e) { return e.name == "tunnel:download"; }, 60s));
    for (int i = 0; i < 3; ++i) app->TryAgain();
    ASSERT_TRUE(eventually([&] { return errors(rec).size() == 2; }, 60s)) << app->GetLatestLog();
    // Time for a run that should not come to show itself.
    std::this_thread::sleep_for(1500ms);
    app->shutdown(&rec);
    app->TryAgain();  // after shutdown: nothing

    std::vector<std::string> runs;  // S for a run's start, E for its failure
    for (const auto& line : rec.logs()) {
        if (line == "Starting services...") runs.push_back("S");
        if (line.starts_with("ERROR downloading llama.cpp: ")) runs.push_back("E");
    }
    EXPECT_EQ(runs, (std::vector<std::string>{"S", "E", "S", "E"}));
}

#if defined(FAKE_LINKED_DIR) && defined(FAKE_VULKAN_LOADER)
namespace {

const std::string kVulkanPath = llamaAsset(Platform::LinuxX64, Settings{}, LlamaBuild::Vulkan).url;
const std::string kGpu = "discrete,1.3,17179869184,AMD Radeon RX 6800 XT";

// The release stand-ins serving both llama.cpp builds for Linux and the tunnel client, with
// their digests set; a model already in the models folder, so the hub is never asked.
struct TwoBuilds {
    TwoBuilds() {
        trustTestCa();
        auto vulkan = linuxLlamaRelease();
        vulkan.push_back(tarFile("llama-b7668/libggml-vulkan.so",
                                 readFile(std::string(FAKE_LINKED_DIR) + "/libllama.so.0.0.7668"), 0755));
        cpuArchive = buildTarGz(linuxLlamaRelease());
        vulkanArchive = buildTarGz(vulkan);
        cloudflared = readFile(FAKE_CLOUDFLARED);
        net.route("/tolvar.txt", [](const FakeRequest&) { return FakeReply::text(200, "1\n"); });
        net.route(kLlamaPath, [this](const FakeRequest& req) { return FakeReply::file(req, cpuArchive); });
        net.route(kVulkanPath, [this](const FakeRequest& req) {
            return vulkanGone ? FakeReply::text(404, "Not Found") : FakeReply::file(req, vulkanArchive);
        });
        net.route(kCloudflaredPath, [this](const FakeRequest& req) { return FakeReply::file(req, cloudflared); });
        for (auto [name, value] : {std::pair{"TOLVAR_RELEASES_BASE_URL", net.url()},
                                   {"TOLVAR_VERSION_BASE_URL", net.url()},
                                   {"TOLVAR_HUB_BASE_URL", std::string("http://127.0.0.1:9")},
                                   {"TOLVAR_TUNNEL_DOMAIN", std::string("localhost")},
                                   {"TOLVAR_LLAMA_ARCHIVE_SHA256", sha256Hex(cpuArchive)},
                                   {"TOLVAR_LLAMA_VULKAN_ARCHIVE_SHA256", sha256Hex(vulkanArchive)},
                                   {"TOLVAR_CLOUDFLARED_ARCHIVE_SHA256", sha256Hex(cloudflared)}}) {
            env.emplace_back(name, value);
        }
        makeDirectories(home.dataDir() + "/models");
        writeFile(home.dataDir() + "/models/" + kModelFile, std::string(300'000, 'g'));
    }
    std::string dataDir() const { return home.dataDir(); }
    std::string marker() const { return readFile(dataDir() + "/llama.cpp/.release"); }
    // The launch line of the server at `path`.
    static std::string launch(const EventRecorder& rec, const std::string& path) {
        for (const auto& l : rec.logs()) {
            if (l.starts_with("Starting: " + path + " [")) return l;
        }
        return "";
    }

    TempHome home;
    ScopedEnv path{"PATH", "/usr/bin:/bin"};
    std::string cpuArchive, vulkanArchive, cloudflared;
    std::atomic<bool> vulkanGone{false};
    FakeHttpServer net;
    std::list<ScopedEnv> env;
};

bool hasLog(const EventRecorder& rec, const std::string& line) {
    auto logs = rec.logs();
    return std::find(logs.begin(), logs.end(), line) != logs.end();
}

}  // namespace

TEST(FirstRun, AVulkanGpuGetsTheVulkanBuildAndAMachineWithoutOneSwitchesToTheCpuBuild) {
    TwoBuilds rig;
    const std::string server = rig.dataDir() + "/llama.cpp/llama-server";

    // ---- a start where the Vulkan loader lists a discrete GPU ---------------------------------
    {
        ScopedEnv loader("TOLVAR_VULKAN_LOADER", FAKE_VULKAN_LOADER);
        ScopedEnv devices("FAKE_VULKAN_DEVICES", kGpu);
        Start start;
        ASSERT_TRUE(start.reachesConnected());
        const EventRecorder& rec = start.rec;
        expectInOrder(rec.logs(), {
            "Starting services...",
            "Detected AMD Radeon RX 6800 XT (Vulkan), 16.0 GB",
            "Checking for llama-server at: ",
            "llama-server not found, downloading...",
            "Installed llama.cpp b7668-vulkan in " + rig.dataDir() + "/llama.cpp",
            "llama-server path after download: " + server,
            // Not a GGUF file: all of it counts, and 300 KB fits.
            "Cannot read the model's GGUF header (*",
            "offloading all layers: model 0.0 GB + cache 0.0 GB + reserve 1.0 GB of 16.0 GB",
            "GPU acceleration enabled - offloading 999 layers to AMD Radeon RX 6800 XT (Vulkan)",
        });
        EXPECT_EQ(rig.marker(), "b7668-vulkan\n");
        EXPECT_TRUE(pathExists(rig.dataDir() + "/llama.cpp/libggml-vulkan.so"));
        EXPECT_NE(TwoBuilds::launch(rec, server).find(" --n-gpu-layers 999 "), std::string::npos);
        EXPECT_EQ(rig.net.requestCount(kVulkanPath), 1u);
        EXPECT_EQ(rig.net.requestCount(kLlamaPath), 0u);
    }
    // ---- the next start without it --------------------------------------------------------------
    rig.net.clearRequests();
    {
        ScopedEnv loader("TOLVAR_VULKAN_LOADER", "libtolvar-test-no-vulkan.so.1");
        Start start;
        ASSERT_TRUE(start.reachesConnected());
        const EventRecorder& rec = start.rec;
        expectInOrder(rec.logs(), {
            "No GPU offload: no Vulkan GPU found",
            "Checking for llama-server at: " + server,
            "This machine now wants llama.cpp's CPU build, downloading...",
            "Installed llama.cpp b7668 in " + rig.dataDir() + "/llama.cpp",
            "No GPU offload: the llama.cpp release for Linux is a CPU build",
        });
        EXPECT_EQ(rig.marker(), "b7668\n");
        EXPECT_FALSE(pathExists(rig.dataDir() + "/llama.cpp/libggml-vulkan.so"));
        EXPECT_NE(TwoBuilds::launch(rec, server).find(" --n-gpu-layers 0 "), std::string::npos);
        EXPECT_EQ(rig.net.requestCount(kLlamaPath), 1u);
        EXPECT_EQ(rig.net.requestCount(kVulkanPath), 0u);
    }
    // ---- the GPU back, but its build cannot be had: the CPU build already there serves -------
    rig.vulkanGone = true;
    {
        ScopedEnv loader("TOLVAR_VULKAN_LOADER", FAKE_VULKAN_LOADER);
        ScopedEnv devices("FAKE_VULKAN_DEVICES", kGpu);
        Start start;
        ASSERT_TRUE(start.reachesConnected());
        const EventRecorder& rec = start.rec;
        expectInOrder(rec.logs(), {
            "Detected AMD Radeon RX 6800 XT (Vulkan), 16.0 GB",
            "This machine now wants llama.cpp's Vulkan build, downloading...",
            "ERROR downloading llama.cpp: *",
            "Keeping the llama.cpp build already installed: " + server,
            "No GPU offload: the llama.cpp release for Linux is a CPU build",
        });
        EXPECT_EQ(rig.marker(), "b7668\n");
        // The kept build serves ("connected" comes after the warm-up, which may give up on a
        // server still loading).
        EXPECT_TRUE(rec.waitFor([](const RecordedEvent& e) {
            return e.name == "llama:status" && e.payload["status"] == "running";
        }));
    }
}

TEST(FirstRun, AVulkanBuildThatFindsNoUsableGpuGivesWayToTheCpuBuildOnce) {
    struct Case {
        const char* name;
        const char* knob;
        const char* value;
        const char* reason;
    };
    const Case cases[] = {
        // What llama.cpp prints when its Vulkan backend finds no device (or no loader).
        {"it reports no usable GPU", "FAKE_LLAMA_EXTRA_LINES",
         "warning: no usable GPU found, --gpu-layers option will be ignored", "llama-server reports no usable GPU"},
        // A broken driver: the Vulkan build (the one with libggml-vulkan.so) fails to load.
        {"it fails to load", "FAKE_LLAMA_FAIL_LOAD_BESIDE", "libggml-vulkan.so",
         "llama-server's Vulkan build failed to load"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoBuilds rig;
        const std::string server = rig.dataDir() + "/llama.cpp/llama-server";
        ScopedEnv loader("TOLVAR_VULKAN_LOADER", FAKE_VULKAN_LOADER);
        ScopedEnv devices("FAKE_VULKAN_DEVICES", kGpu);
        ScopedEnv knob(c.knob, c.value);
        {
            Start start;
            const EventRecorder& rec = start.rec;
            ASSERT_TRUE(rec.waitForLog("llama-server restarted with llama.cpp's CPU build"))
                << "no fallback; last log: " << start.app->GetLatestLog();
            ASSERT_TRUE(start.reachesConnected());
            EXPECT_TRUE(rec.waitFor([](const RecordedEvent& e) {
                return e.name == "llama:status" && e.payload["status"] == "running";
            }));
            expectInOrder(rec.logs(), {
                "Installed llama.cpp b7668-vulkan in " + rig.dataDir() + "/llama.cpp",
                "Falling back to llama.cpp's CPU build: " + std::string(c.reason),
                "Installed llama.cpp b7668 in " + rig.dataDir() + "/llama.cpp",
                "No GPU offload: the llama.cpp release for Linux is a CPU build",
                "llama-server restarted with llama.cpp's CPU build",
            });
            auto logs = rec.logs();
            EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                                    [](const std::string& l) { return l.starts_with("Falling back"); }),
                      1);
            EXPECT_FALSE(hasLog(rec, "llama-server restarted after exit: exit status 1"))
                << "the failed Vulkan build is replaced, not restarted";
            EXPECT_EQ(rig.marker(), "b7668\n");
            EXPECT_EQ(readFile(rig.dataDir() + "/llama.cpp/.vulkan-failed"), "AMD Radeon RX 6800 XT\n");
        }
        // The same GPU at the next start: the CPU build stays, nothing is downloaded.
        rig.net.clearRequests();
        {
            Start start;
            ASSERT_TRUE(start.reachesConnected());
            const EventRecorder& rec = start.rec;
            expectInOrder(rec.logs(), {
                "Detected AMD Radeon RX 6800 XT (Vulkan), 16.0 GB",
                "Keeping llama.cpp's CPU build: its Vulkan build found no usable GPU here before (remove " +
                    rig.dataDir() + "/llama.cpp/.vulkan-failed to try it again)",
                "Checking for llama-server at: " + server,
                "No GPU offload: the llama.cpp release for Linux is a CPU build",
            });
            EXPECT_FALSE(hasLog(rec, "Falling back to llama.cpp's CPU build: " + std::string(c.reason)));
            EXPECT_EQ(rig.net.requestCount(kLlamaPath), 0u);
            EXPECT_EQ(rig.net.requestCount(kVulkanPath), 0u);
        }
    }
}
#endif

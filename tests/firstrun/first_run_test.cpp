// A first start from an empty home: llama.cpp, the model and cloudflared all come from the
// stand-in services as this platform's release files (Linux: the ubuntu-x64 archive with its .so
// chain and the bare tunnel client), the installed server runs from its install folder, the page hears the first-run reports in order, and the app reaches
// "connected". A second start in the same home then uses what is on disk and asks the hub
// nothing. A build without pins makes the same first run, each release checked against the
// digest GitHub's release API states for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <thread>

#include "app/orchestration/app.hpp"
#include "app/core/settings.hpp"
#include "app/provisioning/sha256.hpp"
#include "support/child_process.hpp"
#include "fakes/http_server/fake_http_server.hpp"
#include "fakes/http_server/release_api.hpp"
#include "support/http_client.hpp"
#include "support/files.hpp"
#include "support/test_support.hpp"
#include "fixture.hpp"

using namespace tolvar;
using namespace tolvar::testing;
using namespace std::chrono_literals;

namespace {

const std::string kRepo = "unsloth/gemma-3n-E4B-it-GGUF";
const std::string kModelFile = "gemma-3n-E4B-it-Q4_K_M.gguf";

// One line per event: "log TEXT", "status WORD URL", "progress", "llama WORD".
std::vector<std::string> transcript(const EventRecorder& rec) {
    // Flattens different kinds of event into one list in recorded order, so a test can check how
    // logs, tunnel states and server states interleave. Events with any other name are dropped.
    std::vector<std::string> out;
    for (const auto& e : rec.events()) {
        if (e.name == "app:log") {
            out.push_back("log " + e.payload.get<std::string>());
        } else if (e.name == "tunnel:status") {
            // The url field is not always an address: during a download it holds the name of what
            // is being fetched, which gives lines such as "status downloading llama.cpp".
            out.push_back("status " + e.payload["status"].get<std::string>() + " " + e.payload["url"].get<std::string>());
        } else if (e.name == "tunnel:download") {
            // The payload is left out, so the expected lists need not know how many bytes each
            // report covers.
            out.push_back("progress");
        } else if (e.name == "llama:status") {
            out.push_back("llama " + e.payload["status"].get<std::string>());
        }
    }
    return out;
}

// `pinned` false: an app of a build whose pins are all empty, whatever pins.hpp holds.
std::unique_ptr<App> newApp(bool pinned = true) {
    Settings settings = Settings::fromEnvironment();
    if (!pinned) settings.llamaArchiveDigest = settings.cloudflaredArchiveDigest = settings.llamaVulkanArchiveDigest = "";
    settings.gatewayPort = freePort();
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
    // The name is tested first for a reason: a log event carries a plain string as its payload,
    // and the status lookup is meant only for tunnel events, which carry an object.
    return rec.waitFor([](const RecordedEvent& e) { return e.name == "tunnel:status" && e.payload["status"] == "connected"; },
                       120s);
}

// An empty home and the stand-in services a first start meets: the hub (its listing with the
// model's SHA-256, as it gives one with blobs=true), the release downloads and the publisher's
// server in one, serving this platform's release files, packed the way its releases pack the
// real programs: on Linux a llama-<tag>/ folder whose server links its library through a .so
// chain, and the bare tunnel client; on a Mac the server with its .dylib and a .tgz holding the
// client. No llama-server or cloudflared of the machine's own, and the CPU build whatever GPU
// this machine has.
struct FromNothing {
    FromNothing() {
        trustTestCa();
#ifdef FAKE_LINKED_DIR
        llamaArchive = buildTarGz(linuxLlamaRelease());
        cloudflaredArchive = readFile(FAKE_CLOUDFLARED);
        serverEntry = "llama-b7668/llama-server";
#else
        llamaArchive = buildTarGz({
            tarDir("llama-b7668/"),
            tarFile("llama-b7668/bin/llama-server", readFile(FAKE_LLAMA_SERVER), 0755),
            tarFile("llama-b7668/bin/libllama.1.dylib", "not a real library"),
            tarFile("llama-b7668/LICENSE", "MIT"),
        });
        cloudflaredArchive = buildTarGz({tarFile("cloudflared", readFile(FAKE_CLOUDFLARED), 0755)});
        serverEntry = "llama-b7668/bin/llama-server";
#endif
        net.route("/tolvar.txt", [](const FakeRequest&) { return FakeReply::text(200, "1\n"); });
        const std::string listing = R"({"id":"x","siblings":[{"rfilename":"README.md"},{"rfilename":")" + kModelFile +
                                    R"(","lfs":{"sha256":")" + sha256Hex(model) + R"(","size":300000}}]})";
        net.route("/api/models/" + kRepo, [listing](const FakeRequest&) {
            return FakeReply::text(200, listing, "application/json");
        });
        net.routePrefix("/" + kRepo + "/resolve/main/", [this](const FakeRequest& req) {
            FakeReply r = FakeReply::file(req, model);
            r.pieceSize = 64 * 1024;
            return r;
        });
        net.route(kLlamaPath, [this](const FakeRequest& req) { return FakeReply::file(req, llamaArchive); });
        net.route(kCloudflaredPath, [this](const FakeRequest& req) { return FakeReply::file(req, cloudflaredArchive); });
        for (const char* name : {"TOLVAR_HUB_BASE_URL", "TOLVAR_RELEASES_BASE_URL", "TOLVAR_VERSION_BASE_URL"}) {
            env.emplace_back(name, net.url());
        }
        env.emplace_back("TOLVAR_TUNNEL_DOMAIN", "localhost");
    }

    TempHome home;
    ScopedEnv path{"PATH", "/usr/bin:/bin"};
    ScopedEnv noGpu{"TOLVAR_VULKAN_LOADER", "libtolvar-test-no-vulkan.so.1"};
    std::string llamaArchive, cloudflaredArchive;
    std::string serverEntry;  // the server's entry in the llama.cpp archive
    const std::string model = std::string(300'000, 'g');
    FakeHttpServer net;  // the hub, the release service and the publisher's server in one
    std::list<ScopedEnv> env;
};

// One start of the app in the rig's home; it shuts down when it goes.
struct Start {
    explicit Start(bool pinned = true) : app(newApp(pinned)) { app->startup(&rec); }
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

// A chat through the gateway with the link's key, as the phone sends it.
Result<http::FullResponse> chatThroughGateway(const App& app) {
    const std::string link = app.chatLink();
    const std::string route = "/v1/chat/completions";
    if (!link.ends_with(route)) return fail("no chat link: \"" + link + "\"");
    const std::string withoutRoute = link.substr(0, link.size() - route.size());
    const std::string key = withoutRoute.substr(withoutRoute.rfind('/') + 1);
    return http::fetch({.method = "POST",
                        .url = "http://127.0.0.1:" + std::to_string(app.gateway.port()) + "/" + key + route,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = R"({"messages":[{"role":"user","content":"Hello"}]})",
                        .timeout = 30s});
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
    FromNothing rig;
    const TempHome& home = rig.home;
    FakeHttpServer& net = rig.net;
    const std::string& serverEntry = rig.serverEntry;
    const std::string& model = rig.model;
    // The digests as the tests set them, through the environment.
    ScopedEnv llamaPin("TOLVAR_LLAMA_ARCHIVE_SHA256", sha256Hex(rig.llamaArchive));
    ScopedEnv tunnelPin("TOLVAR_CLOUDFLARED_ARCHIVE_SHA256", sha256Hex(rig.cloudflaredArchive));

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

// A build from source pins no digest. Its first run asks GitHub's release API (a stand-in on the
// same server) for each release's file, checks the download against the SHA-256 stated there,
// says so, and goes on to serve: a chat through the gateway with the link's key, and the code.
TEST(FirstRun, ABuildWithoutPinsChecksEachReleaseAgainstTheDigestGitHubStatesAndServes) {
    FromNothing rig;
    ScopedEnv api("TOLVAR_RELEASES_API_URL", rig.net.url());
    const Platform platform = hostPlatform().value_or(Platform::LinuxX64);
    const ReleaseAsset llama = llamaAsset(platform, Settings{});
    const ReleaseAsset tunnel = cloudflaredAsset(platform, Settings{});
    serveRelease(rig.net, llama.repo, llama.tag,
                 {{"llama-b7668-bin-macos-x64.tar.gz", githubDigest("another build")},
                  {"llama-b7668-bin-ubuntu-vulkan-x64.tar.gz", githubDigest("the Vulkan build")},
                  {llama.assetName, githubDigest(rig.llamaArchive)}});
    serveRelease(rig.net, tunnel.repo, tunnel.tag,
                 {{"cloudflared-linux-amd64.deb", githubDigest("a package")},
                  {tunnel.assetName, githubDigest(rig.cloudflaredArchive)}});
    const std::string dataDir = rig.home.dataDir();

    EventRecorder rec;
    auto app = newApp(false);
    app->startup(&rec);
    ASSERT_TRUE(connected(rec)) << "never connected; last log: " << app->GetLatestLog();

    expectInOrder(rec.logs(), {
        "llama-server not found, downloading...",
        "llama.cpp b7668: checked against the SHA-256 that GitHub states for " + llama.assetName +
            " (this build pins no digest)",
        "Installed llama.cpp b7668 in " + dataDir + "/llama.cpp",
        "Verified " + kModelFile + " against the hub's SHA-256",
        "cloudflared 2025.11.1: checked against the SHA-256 that GitHub states for " + tunnel.assetName +
            " (this build pins no digest)",
        "Installed cloudflared 2025.11.1 in " + dataDir + "/cloudflared",
    });
    for (const auto& asset : {llama, tunnel}) {
        const std::string path = releaseApiPath(asset.repo, asset.tag);
        EXPECT_EQ(rig.net.requestCount(path), 1u) << path;
    }
    EXPECT_EQ(rig.net.requestCount(kLlamaPath), 1u);
    EXPECT_EQ(rig.net.requestCount(kCloudflaredPath), 1u);

    // The code on the page, and a chat through the gateway with the link's key.
    EXPECT_EQ(app->GetQRCode().rfind("data:image/png;base64,", 0), 0u);
    EXPECT_TRUE(rec.waitFor([](const RecordedEvent& e) { return e.name == "llama:status" && e.payload["status"] == "running"; }));
    auto reply = chatThroughGateway(*app);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_NE(reply->body.find("\"choices\""), std::string::npos) << reply->body;
    app->shutdown(&rec);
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

// The model server's first start fails: the server fails to load twice and is given up ("error")
// while the tunnel comes up. Once the server is fixed, "Try again" starts it afresh, it serves a
// chat through the gateway, and the tunnel client that ran all along stays the only one.
TEST(FirstRun, AServerThatGaveUpIsStartedByTryAgainOnceFixedAndServes) {
    FailingFirstRun rig(nullptr);
    // Installed already, with a file beside it that makes the stand-in fail to load, as a broken
    // driver would: its removal is the fix.
    const std::string broken = dirName(rig.home.plantLlamaServer(readFile(FAKE_LLAMA_SERVER))) + "/broken-driver";
    writeFile(broken, "");
    ScopedEnv fails("FAKE_LLAMA_FAIL_LOAD_BESIDE", "broken-driver");
    Start start;
    App& app = *start.app;
    ASSERT_TRUE(start.rec.waitForLog("llama-server failed to load its model twice; not restarting it", 60s))
        << "last log: " << app.GetLatestLog();
    ASSERT_TRUE(start.reachesConnected());
    // The status follows the log line that gives up. Its event is waited for, not the board's
    // word, which changes a moment before the event goes out: the events are counted below.
    const auto errorAfterGivingUp = [&] {
        const auto events = start.rec.events();
        auto gaveUp = std::find_if(events.begin(), events.end(), [](const RecordedEvent& e) {
            return e.name == "app:log" && e.payload == "llama-server failed to load its model twice; not restarting it";
        });
        return std::any_of(gaveUp, events.end(), [](const RecordedEvent& e) {
            return e.name == "llama:status" && e.payload["status"] == "error";
        });
    };
    EXPECT_TRUE(eventually(errorAfterGivingUp)) << app.GetLlamaStatus().status;
    EXPECT_EQ(app.GetLlamaStatus().status, "error");
    EXPECT_EQ(countLogs(start.rec, "startLlamaServer() called"), 2u);
    auto reply = chatThroughGateway(app);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 502) << "no server to forward to";
    const auto client = app.tunnel.tunnelCmd();
    ASSERT_TRUE(client);
    const auto count = [&](const char* word) {
        auto words = start.rec.statuses();
        return std::count(words.begin(), words.end(), word);
    };
    const auto clientStarts = count("starting"), connections = count("connected");
    const std::size_t before = start.rec.events().size();
    rig.net.clearRequests();

    std::filesystem::remove(broken);
    app.TryAgain();
    ASSERT_TRUE(start.rec.waitFor([](const RecordedEvent& e) {
        return e.name == "llama:status" && e.payload["status"] == "running";
    }, 60s)) << "last log: " << app.GetLatestLog();
    // The run ends with the client that runs saying where it stands.
    ASSERT_TRUE(eventually([&] { return count("connected") > connections; })) << "last log: " << app.GetLatestLog();
    EXPECT_EQ(app.GetStatus(), "connected");
    std::vector<std::string> llama;
    const auto events = start.rec.events();
    for (auto e = events.begin() + static_cast<long>(before); e != events.end(); ++e) {
        if (e->name == "llama:status") llama.push_back(e->payload["status"].get<std::string>());
    }
    EXPECT_EQ(llama, (std::vector<std::string>{"starting", "running"}));
    EXPECT_EQ(countLogs(start.rec, "startLlamaServer() called"), 3u) << "one start more";
    reply = chatThroughGateway(app);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_NE(reply->body.find("\"choices\""), std::string::npos) << reply->body;
    EXPECT_EQ(app.tunnel.tunnelCmd(), client);
    EXPECT_FALSE(client->exited());
    EXPECT_EQ(count("starting"), clientStarts) << "no second tunnel client";
    EXPECT_EQ(rig.net.requestCount(), 0u) << "everything else was found in place";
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
// Both builds are files of one release.
const ReleaseAsset kLlamaRelease = llamaAsset(Platform::LinuxX64, Settings{});
const std::string kGpu = "discrete,1.3,17179869184,AMD Radeon RX 6800 XT";

// The release stand-ins serving both llama.cpp builds for Linux and the tunnel client, with
// their digests set and stated by the release API stand-in; a model already in the models folder,
// so the hub is never asked.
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
        const std::string vulkanName = llamaAsset(Platform::LinuxX64, Settings{}, LlamaBuild::Vulkan).assetName;
        serveRelease(net, kLlamaRelease.repo, kLlamaRelease.tag,
                     {{kLlamaRelease.assetName, githubDigest(cpuArchive)}, {vulkanName, githubDigest(vulkanArchive)}});
        const ReleaseAsset tunnel = cloudflaredAsset(Platform::LinuxX64, Settings{});
        serveRelease(net, tunnel.repo, tunnel.tag, {{tunnel.assetName, githubDigest(cloudflared)}});
        for (auto [name, value] : {std::pair{"TOLVAR_RELEASES_BASE_URL", net.url()},
                                   {"TOLVAR_VERSION_BASE_URL", net.url()},
                                   {"TOLVAR_RELEASES_API_URL", net.url()},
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
    // Declared after the archives and the flag, so it is destroyed before them: its handlers reach
    // them through this. For the same reason a rig must stay where it was built.
    FakeHttpServer net;
    // A list builds each entry in place and never relocates it, so the ScopedEnv objects are
    // neither copied nor moved.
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
        // Together these two counts show that the right build was chosen at once, not reached by
        // way of the other.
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
        // The Vulkan library must be gone: the new build replaces the folder's contents and is not
        // unpacked over them.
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
        bool pinned = true;  // false: a build without pins, each build checked against GitHub's digest
    };
    const Case cases[] = {
        // What llama.cpp prints when its Vulkan backend finds no device (or no loader).
        {"it reports no usable GPU", "FAKE_LLAMA_EXTRA_LINES",
         "warning: no usable GPU found, --gpu-layers option will be ignored", "llama-server reports no usable GPU"},
        // A broken driver: the Vulkan build's backend (libggml-vulkan.so beside it) does not start.
        {"its GPU backend does not start", "FAKE_LLAMA_FAIL_BACKEND_BESIDE", "libggml-vulkan.so",
         "llama-server's Vulkan backend did not start"},
        {"its GPU backend does not start, in a build without pins", "FAKE_LLAMA_FAIL_BACKEND_BESIDE",
         "libggml-vulkan.so", "llama-server's Vulkan backend did not start", false},
    };
    const std::string api = releaseApiPath(kLlamaRelease.repo, kLlamaRelease.tag);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoBuilds rig;
        const std::string server = rig.dataDir() + "/llama.cpp/llama-server";
        ScopedEnv loader("TOLVAR_VULKAN_LOADER", FAKE_VULKAN_LOADER);
        ScopedEnv devices("FAKE_VULKAN_DEVICES", kGpu);
        ScopedEnv knob(c.knob, c.value);
        auto checked = [&](const std::string& release, const std::string& file) {
            return "llama.cpp " + release + ": checked against " +
                   (c.pinned ? std::string("the pinned SHA-256")
                             : "the SHA-256 that GitHub states for " + file + " (this build pins no digest)");
        };
        {
            Start start(c.pinned);
            const EventRecorder& rec = start.rec;
            ASSERT_TRUE(rec.waitForLog("llama-server restarted with llama.cpp's CPU build"))
                << "no fallback; last log: " << start.app->GetLatestLog();
            ASSERT_TRUE(start.reachesConnected());
            EXPECT_TRUE(rec.waitFor([](const RecordedEvent& e) {
                return e.name == "llama:status" && e.payload["status"] == "running";
            }));
            expectInOrder(rec.logs(), {
                checked("b7668-vulkan", "llama-b7668-bin-ubuntu-vulkan-x64.tar.gz"),
                "Installed llama.cpp b7668-vulkan in " + rig.dataDir() + "/llama.cpp",
                "Falling back to llama.cpp's CPU build: " + std::string(c.reason),
                checked("b7668", "llama-b7668-bin-ubuntu-x64.tar.gz"),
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
            // Asked once for each build it installed, and never by a build with pins.
            EXPECT_EQ(rig.net.requestCount(api), c.pinned ? 0u : 2u);
            EXPECT_EQ(readFile(rig.dataDir() + "/llama.cpp/.vulkan-failed"), "AMD Radeon RX 6800 XT\n");
            // Decided for later starts: the page says so, not only the log.
            EXPECT_EQ(start.app->board.runtime().note,
                      "The model runs on the CPU from now on: llama.cpp's GPU build could not use AMD Radeon RX 6800 XT. "
                      "Remove " + rig.dataDir() + "/llama.cpp/.vulkan-failed to try the GPU again.");
        }
        // The same GPU at the next start: the CPU build stays, nothing is downloaded.
        rig.net.clearRequests();
        {
            Start start(c.pinned);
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
            EXPECT_EQ(rig.net.requestCount(api), 0u);
            EXPECT_EQ(start.app->board.runtime().note,
                      "The model runs on the CPU: llama.cpp's GPU build could not use AMD Radeon RX 6800 XT at an "
                      "earlier start. Remove " + rig.dataDir() + "/llama.cpp/.vulkan-failed to try the GPU again.");
        }
    }
}

TEST(FirstRun, AModelTheVulkanBuildCannotLoadNeverChangesTheBuild) {
    // The model fails to load on the Vulkan build (it would on any build): the server is tried
    // once more and then reported, and the build, its marker and the page's note stay as they were.
    TwoBuilds rig;
    ScopedEnv loader("TOLVAR_VULKAN_LOADER", FAKE_VULKAN_LOADER);
    ScopedEnv devices("FAKE_VULKAN_DEVICES", kGpu);
    ScopedEnv fails("FAKE_LLAMA_FAIL_LOAD_BESIDE", "libggml-vulkan.so");
    Start start;
    const EventRecorder& rec = start.rec;
    ASSERT_TRUE(rec.waitForLog("llama-server failed to load its model twice; not restarting it", 120s))
        << "last log: " << start.app->GetLatestLog();
    EXPECT_TRUE(rec.waitFor([](const RecordedEvent& e) {
        return e.name == "llama:status" && e.payload["status"] == "error" &&
               e.payload["message"] == "Failed to load model or libraries. Restart the app; if it persists, see logs.";
    }));
    auto logs = rec.logs();
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& l) { return l.starts_with("Falling back"); }),
              0);
    EXPECT_EQ(rig.marker(), "b7668-vulkan\n");
    EXPECT_FALSE(pathExists(rig.dataDir() + "/llama.cpp/.vulkan-failed"));
    EXPECT_EQ(rig.net.requestCount(kLlamaPath), 0u);
    EXPECT_EQ(start.app->board.runtime().note, "");
    EXPECT_EQ(start.app->accelerator.build(), LlamaBuild::Vulkan);
}
#endif

// Both installers end to end: the release archive comes over HTTPS from the stand-in release
// service, is checked against the digest in the environment, and lands in the data directory
// of a temporary home.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>

#include "app/orchestration/app.hpp"
#include "app/core/settings.hpp"
#include "app/provisioning/data_dir.hpp"
#include "app/provisioning/sha256.hpp"
#include "fakes/http_server/fake_http_server.hpp"
#include "fixture.hpp"

using namespace tolvar;
using namespace tolvar::testing;
using namespace std::chrono_literals;

namespace {


std::string filler(std::size_t n) {
    std::string out(n, '\0');
    unsigned x = 12345;
    for (auto& c : out) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    return out;
}

struct InstallTest : ::testing::Test {
    TempHome home;
    PathDir path;  // stand-in programs
    FakeHttpServer releases;
    EventRecorder events;
    // Made on first use, from the environment as it is then (a new pin makes a new one).
    std::unique_ptr<App> app_;
    // How long failures in a row are tried again: briefly, unless a test needs a download to
    // get through on a loaded machine.
    std::chrono::milliseconds retryLimit = 200ms;
    App* app() {
        if (!app_) {
            Settings settings = Settings::fromEnvironment();
            settings.timings.downloadRetryFirstPause = 5ms;
            settings.timings.downloadRetryLongestPause = 20ms;
            settings.timings.downloadRetryLimit = retryLimit;
            app_ = std::make_unique<App>(settings);
            app_->board.attach(&events);
        }
        return app_.get();
    }

    void SetUp() override {
        trustTestCa();
        ::setenv("TOLVAR_RELEASES_BASE_URL", releases.url().c_str(), 1);
    }
    void TearDown() override {
        app_.reset();
        ::unsetenv("TOLVAR_LLAMA_ARCHIVE_SHA256");
        ::unsetenv("TOLVAR_CLOUDFLARED_ARCHIVE_SHA256");
        ::unsetenv("TOLVAR_LLAMA_VULKAN_ARCHIVE_SHA256");
        ::unsetenv("TOLVAR_RELEASES_BASE_URL");
    }

    // Serves `bytes` at the release path in small pieces, and pins `digest` (default: theirs).
    void serve(const std::string& releasePath, const std::string& bytes, std::string digest = "") {
        releases.route(releasePath, [bytes](const FakeRequest& req) {
            FakeReply r = FakeReply::file(req, bytes);
            r.pieceSize = 4096;
            return r;
        });
        pin(releasePath == kLlamaPath ? "TOLVAR_LLAMA_ARCHIVE_SHA256" : "TOLVAR_CLOUDFLARED_ARCHIVE_SHA256",
            digest.empty() ? sha256Hex(bytes) : digest);
    }
    void pin(const char* var, const std::string& digest) {
        ::setenv(var, digest.c_str(), 1);
        app_.reset();
    }
    std::string dataDir() const { return home.dataDir(); }
    // The quarantine outcomes logged, in order ("Cleared quarantine on DIR" or the note).
    std::vector<std::string> quarantineLogs() const {
        std::vector<std::string> out;
        for (auto& line : events.logs()) {
            if (line.find("quarantine on ") != std::string::npos) out.push_back(line);
        }
        return out;
    }
    std::vector<double> progress() const {
        std::vector<double> out;
        for (auto& e : events.named("tunnel:download")) out.push_back(e.payload.get<double>());
        return out;
    }
    std::vector<nlohmann::json> statusEvents() const {
        std::vector<nlohmann::json> out;
        for (auto& e : events.named("tunnel:status")) out.push_back(e.payload);
        return out;
    }
};

}  // namespace

#ifdef FAKE_LINKED_DIR
TEST_F(InstallTest, LlamaReleaseIsFetchedVerifiedAndInstalledWhole) {
    std::string bytes = buildTarGz(linuxLlamaRelease());
    // The release service answers with a redirect to its storage, as GitHub does.
    releases.route(kLlamaPath, [](const FakeRequest&) { return FakeReply::redirect("/storage/llama.tgz"); });
    serve("/storage/llama.tgz", bytes);
    pin("TOLVAR_LLAMA_ARCHIVE_SHA256", sha256Hex(bytes));
    ASSERT_EQ(getLlamaServerPath(), "");

    auto result = app()->provisioning.downloadLlamaServer();
    ASSERT_TRUE(result) << result.error().text();

    EXPECT_EQ(treeOf(dataDir()), linuxLlamaInstall());  // no staging folder, no temporary archive
    EXPECT_EQ(readFile(dataDir() + "/llama.cpp/.release"), "b7668\n");
    EXPECT_EQ(getLlamaServerPath(), dataDir() + "/llama.cpp/llama-server");
    EXPECT_EQ(quarantineLogs(), std::vector<std::string>{"Cleared quarantine on " + dataDir() + "/llama.cpp"});
    EXPECT_EQ(events.logs().back(), "Installed llama.cpp b7668 in " + dataDir() + "/llama.cpp");
    EXPECT_EQ(releases.requestCount(kLlamaPath), 1u);

    auto pct = progress();
    ASSERT_GE(pct.size(), 2u);
    EXPECT_TRUE(std::is_sorted(pct.begin(), pct.end()));
    EXPECT_EQ(pct.back(), 100.0);
}

// The pinned tag's marker is what makes an install: anything else in the folder's place (an
// older release after a pin bump, a folder whose marker was never written, the flat files of
// installs made before folders) is replaced by a fresh install, and the flat files go.
TEST_F(InstallTest, AnInstallWithoutThePinnedTagsMarkerIsInstalledAfresh) {
    std::string bytes = buildTarGz(linuxLlamaRelease());
    serve(kLlamaPath, bytes);
    struct Case {
        const char* what;
        std::string marker;  // "" for none
    };
    for (const Case& c : {Case{"an older release", "b1000\n"}, Case{"no marker", ""}, Case{"a marker cut short", "b76"}}) {
        SCOPED_TRACE(c.what);
        removeTree(dataDir());
        std::filesystem::create_directories(dataDir() + "/llama.cpp");
        writeFile(dataDir() + "/llama.cpp/llama-server", "#!old");
        writeFile(dataDir() + "/llama.cpp/libllama.so.0", "old library");
        if (!c.marker.empty()) writeFile(dataDir() + "/llama.cpp/.release", c.marker);
        writeFile(dataDir() + "/llama-server", "#!flat");
        writeFile(dataDir() + "/libggml.1.dylib", "flat");
        std::filesystem::create_directories(dataDir() + "/models");
        writeFile(dataDir() + "/models/m.gguf", "model");
        ASSERT_EQ(getLlamaServerPath(), "");

        auto result = app()->provisioning.downloadLlamaServer();
        ASSERT_TRUE(result) << result.error().text();
        auto want = linuxLlamaInstall();
        want.insert({"models/", "models/m.gguf (0644)"});
        EXPECT_EQ(treeOf(dataDir()), want);
        EXPECT_EQ(getLlamaServerPath(), dataDir() + "/llama.cpp/llama-server");
    }
}

namespace {

// Runs install_until (its arguments: the step, then the build): true when the install was cut
// off at that step by the SIGKILL it sends itself.
bool installCutOffAt(std::string step, std::string build = "") {
    std::vector<std::string> args = {INSTALL_UNTIL, std::move(step)};
    if (!build.empty()) args.push_back(std::move(build));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, INSTALL_UNTIL, nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace

// A quit at any moment of an install, played by a process that kills itself there: afterwards
// there is either no install at all or a whole one, and the next start makes a whole one.
TEST_F(InstallTest, AnInstallCutOffAtAnyStepIsWholeOrAbsentAndTheNextStartMakesIt) {
    std::string bytes = buildTarGz(linuxLlamaRelease());
    serve(kLlamaPath, bytes);
    ScopedEnv noPath("PATH", "/usr/bin:/bin");  // no llama-server of the machine's own
    struct Case {
        std::string step;
        bool earlierInstall;  // an older release is in place when the install starts
    };
    std::vector<Case> cases;
    for (const char* entry : {"llama-server", "libllama.so.0.0.7668", "libllama.so.0", "libllama.so"}) {
        cases.push_back({std::string("entry ") + entry, false});
    }
    for (bool earlier : {false, true}) {
        cases.push_back({"unpacked", earlier});
        cases.push_back({"renamed", earlier});
    }
    cases.push_back({"moved aside", true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step + (c.earlierInstall ? " over an earlier release" : ""));
        removeTree(dataDir());
        if (c.earlierInstall) {
            std::filesystem::create_directories(dataDir() + "/llama.cpp");
            writeFile(dataDir() + "/llama.cpp/llama-server", "#!old");
            writeFile(dataDir() + "/llama.cpp/.release", "b1000\n");
        }

        ASSERT_TRUE(installCutOffAt(c.step)) << "the install never reached " << c.step;

        // Cut off before its marker, an install is never taken for one.
        EXPECT_EQ(getLlamaServerPath(), "");

        // The next start: the pipeline finds no llama-server and installs it.
        releases.clearRequests();
        auto result = app()->provisioning.downloadLlamaServer();
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(treeOf(dataDir()), linuxLlamaInstall());
        EXPECT_EQ(getLlamaServerPath(), dataDir() + "/llama.cpp/llama-server");
        EXPECT_EQ(releases.requestCount(kLlamaPath), 1u);
    }
}

// A machine that gained a GPU replaces the CPU build with the Vulkan build in the same folder. Cut
// off at any step, what is found is the whole CPU build or nothing, never a mix; the next start
// installs the Vulkan build whole.
TEST_F(InstallTest, ASwitchOfBuildsCutOffAtAnyStepLeavesOneWholeBuildOrNone) {
    const std::string vulkanPath = llamaAsset(Platform::LinuxX64, Settings{}, LlamaBuild::Vulkan).url;
    auto vulkanItems = linuxLlamaRelease();
    vulkanItems.push_back(tarFile("llama-b7668/libggml-vulkan.so", "vulkan backend", 0755));
    const std::string vulkanBytes = buildTarGz(vulkanItems);
    releases.route(vulkanPath, [vulkanBytes](const FakeRequest& req) { return FakeReply::file(req, vulkanBytes); });
    pin("TOLVAR_LLAMA_VULKAN_ARCHIVE_SHA256", sha256Hex(vulkanBytes));
    serve(kLlamaPath, buildTarGz(linuxLlamaRelease()));
    ScopedEnv noPath("PATH", "/usr/bin:/bin");
    const std::string server = dataDir() + "/llama.cpp/llama-server";
    auto vulkanInstall = linuxLlamaInstall();
    vulkanInstall.insert("llama.cpp/libggml-vulkan.so (0755)");

    // Until the old folder steps aside the CPU build is still there, whole; from then until the
    // new marker is written there is no install at all.
    const std::pair<const char*, bool> steps[] = {
        {"entry llama-server", true}, {"entry libllama.so", true}, {"unpacked", true},
        {"moved aside", false},       {"renamed", false},
    };
    for (const auto& [step, cpuStillThere] : steps) {
        SCOPED_TRACE(step);
        removeTree(dataDir());
        ASSERT_TRUE(app()->provisioning.downloadLlamaServer(LlamaBuild::Standard));

        ASSERT_TRUE(installCutOffAt(step, "vulkan")) << "the install never reached " << step;

        const std::string found = getLlamaServerPath(LlamaBuild::Vulkan);
        EXPECT_EQ(found.empty(), !cpuStillThere) << found;
        if (!found.empty()) {
            EXPECT_EQ(found, server);
            EXPECT_EQ(installedLlamaBuild(found), LlamaBuild::Standard);
            auto tree = installedTreeOf(dataDir());
            std::erase_if(tree, [](const std::string& e) { return !e.starts_with("llama.cpp/"); });
            EXPECT_EQ(tree, linuxLlamaInstall());
        }

        auto result = app()->provisioning.downloadLlamaServer(LlamaBuild::Vulkan);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(treeOf(dataDir()), vulkanInstall);
        EXPECT_EQ(installedLlamaBuild(getLlamaServerPath(LlamaBuild::Vulkan)), LlamaBuild::Vulkan);
        EXPECT_EQ(readFile(dataDir() + "/llama.cpp/.release"), "b7668-vulkan\n");
    }
}
#endif

TEST_F(InstallTest, MacReleaseIsInstalledWithItsShortLibraryNames) {
    // The Mac table, run here: the server names its libraries through @rpath.
    std::string server("\xcf\xfa\xed\xfe\x0c\x00\x00\x01", 8);  // 64-bit, arm64
    server += std::string(24, '\0');  // no load commands
    std::string bytes = buildTarGz({
        tarFile("llama-b7668/bin/llama-server", server),
        tarFile("llama-b7668/bin/libllama.1.0.7668.dylib", filler(40'000)),
        tarSymlink("llama-b7668/bin/libllama.dylib", "libllama.1.0.7668.dylib"),
        tarFile("llama-b7668/bin/ggml-metal.metal", "kernel"),
        tarFile("llama-b7668/LICENSE", "MIT"),
    });
    ReleaseAsset mac = llamaAsset(Platform::MacArm64, app()->settings);
    serve(mac.url.substr(releases.url().size()), bytes);
    mac.digest = sha256Hex(bytes);

    auto result = app()->provisioning.installRelease(mac);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(treeOf(dataDir()), (std::set<std::string>{
        "llama.cpp/",
        "llama.cpp/.release (0644)",
        "llama.cpp/llama-server (0755)",
        "llama.cpp/libllama.1.0.7668.dylib (0755)",
        "llama.cpp/libllama.1.0.dylib -> libllama.1.0.7668.dylib",
        "llama.cpp/libllama.1.dylib -> libllama.1.0.7668.dylib",
        "llama.cpp/libllama.dylib -> libllama.1.0.7668.dylib",
        "llama.cpp/ggml-metal.metal (0755)",
    }));
}

TEST_F(InstallTest, CloudflaredIsInstalledAndTheTunnelStartsAfterQuarantine) {
    std::string marker = home.path() + "/tunnel-started";
    std::string program = "#!/bin/sh\necho \"$@\" > '" + marker + "'\nexec sleep 60\n";
    // The Linux release is the bare program; the Mac one a .tgz holding it.
    std::string bytes = hostPlatform() == Platform::MacArm64
                            ? buildTarGz({tarFile("README.md", "docs"), tarFile("bin/cloudflared", program)})
                            : program;
    serve(kCloudflaredPath, bytes);

    app()->ensureCloudflaredAndStart();

    EXPECT_EQ(installedTreeOf(dataDir()), (std::set<std::string>{"cloudflared/", "cloudflared/cloudflared (0755)",
                                                         "cloudflared/.release (0644)"}));
    EXPECT_EQ(readFile(dataDir() + "/cloudflared/.release"), "2025.11.1\n");
    EXPECT_EQ(getCloudflaredPath(), dataDir() + "/cloudflared/cloudflared");
    EXPECT_EQ(quarantineLogs(), (std::vector<std::string>{"Cleared quarantine on " + dataDir() + "/cloudflared",
                                                          "Cleared quarantine on " + dataDir()}));
    auto statuses = statusEvents();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses[0], (nlohmann::json{{"status", "downloading"}, {"url", "cloudflared"}, {"data", ""}}));
    for (auto& s : statuses) EXPECT_NE(s["status"], "error") << s.dump();
    EXPECT_EQ(progress().back(), 100.0);

    // The quarantine marks are cleared before the tunnel client runs, and the installed copy is
    // the one that runs.
    auto all = events.events();
    auto cleared = std::find_if(all.begin(), all.end(), [&](const RecordedEvent& e) {
        return e.name == "app:log" && e.payload == "Cleared quarantine on " + dataDir();
    });
    auto starting = std::find_if(all.begin(), all.end(), [](const RecordedEvent& e) {
        return e.name == "tunnel:status" && e.payload["status"] == "starting";
    });
    ASSERT_NE(cleared, all.end());
    EXPECT_LT(cleared - all.begin(), starting - all.begin());
    EXPECT_TRUE(eventually([&] { return pathExists(marker); }, 30s));
}

TEST_F(InstallTest, CloudflaredOnTheSearchPathIsUsedWithoutDownloading) {
    std::string marker = home.path() + "/path-copy-started";
    path.script("cloudflared", "echo started > '" + marker + "'\nexec sleep 60");

    app()->ensureCloudflaredAndStart();

    EXPECT_TRUE(eventually([&] { return pathExists(marker); }, 30s));
    EXPECT_EQ(releases.requestCount(), 0u);
    for (auto& s : statusEvents()) EXPECT_NE(s["status"], "downloading");
    EXPECT_TRUE(quarantineLogs().empty());
}

TEST_F(InstallTest, ArchiveThatFailsItsDigestIsRejectedBeforeAnythingIsWritten) {
    std::string llama = buildTarGz({tarFile("llama-server", "#!evil"), tarFile("libevil.so.1", "x")});
    std::string cloudflared = hostPlatform() == Platform::MacArm64 ? buildTarGz({tarFile("cloudflared", "#!evil")})
                                                                   : std::string("\x7f" "ELF evil tunnel client");
    serve(kLlamaPath, llama, sha256Hex("the genuine archive"));
    serve(kCloudflaredPath, cloudflared, sha256Hex("the genuine archive"));

    auto result = app()->provisioning.downloadLlamaServer();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "archive failed verification: sha256 " + sha256Hex(llama) + ", expected " +
                                         sha256Hex("the genuine archive"));

    app()->ensureCloudflaredAndStart();
    auto statuses = statusEvents();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1], (nlohmann::json{{"status", "error"},
                                           {"url", ""},
                                           {"data", "Failed to download cloudflared: archive failed verification: sha256 " +
                                                        sha256Hex(cloudflared) + ", expected " +
                                                        sha256Hex("the genuine archive")}}));

    EXPECT_EQ(treeOf(dataDir()), std::set<std::string>{});  // nothing extracted, temporaries gone
    EXPECT_TRUE(quarantineLogs().empty());
    EXPECT_EQ(app()->tunnel.tunnelCmd(), nullptr);
}

TEST_F(InstallTest, UnusableDigestPinRefusesBeforeDownloading) {
    serve(kLlamaPath, "whatever");
    serve(kCloudflaredPath, "whatever");
    pin("TOLVAR_LLAMA_ARCHIVE_SHA256", "not-a-digest");
    pin("TOLVAR_CLOUDFLARED_ARCHIVE_SHA256", std::string(63, '0'));

    auto llama = app()->provisioning.downloadLlamaServer();
    auto cloudflared = app()->provisioning.downloadCloudflared();
    ASSERT_FALSE(llama);
    ASSERT_FALSE(cloudflared);
    EXPECT_EQ(llama.error().text(),
              "the pinned SHA-256 digest is malformed for the llama.cpp archive; refusing to install unverified code");
    EXPECT_EQ(cloudflared.error().text(),
              "the pinned SHA-256 digest is malformed for the cloudflared archive; refusing to install unverified code");
    EXPECT_EQ(releases.requestCount(), 0u);
}

// A busy release service and a cut transfer are tried again, each time from the start (the
// archives are small), and a refusal is not.
TEST_F(InstallTest, PassingFailuresOfTheReleaseServiceAreTriedAgain) {
    std::string bytes = hostPlatform() == Platform::MacArm64 ? buildTarGz({tarFile("cloudflared", "#!cf")}) : "#!cf";
    int gets = 0;
    releases.route(kCloudflaredPath, [&](const FakeRequest& req) {
        switch (gets++) {
            case 0: return FakeReply::text(503, "busy");
            case 1: return FakeReply::cutShort(bytes.substr(0, bytes.size() / 2), bytes.size());
            default: return FakeReply::file(req, bytes);
        }
    });
    pin("TOLVAR_CLOUDFLARED_ARCHIVE_SHA256", sha256Hex(bytes));
    retryLimit = 30s;

    auto result = app()->provisioning.downloadCloudflared();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(readFile(dataDir() + "/cloudflared/cloudflared"), "#!cf");
    EXPECT_EQ(treeOf(dataDir()), (std::set<std::string>{"cloudflared/", "cloudflared/cloudflared (0755)",
                                                         "cloudflared/.release (0644)"}));
    auto reqs = releases.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) EXPECT_FALSE(r.header("range").has_value());
    std::vector<std::string> retries;
    for (const auto& line : events.logs()) {
        if (line.starts_with("Download of cloudflared failed (")) retries.push_back(line.substr(0, line.find(';')));
    }
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_EQ(retries[0], "Download of cloudflared failed (download failed with status: 503)");
    EXPECT_EQ(retries[1].find("status"), std::string::npos) << "the cut transfer: " << retries[1];

    releases.clearRequests();
    releases.route(kCloudflaredPath, [](const FakeRequest&) { return FakeReply::text(403, "no"); });
    removeTree(dataDir());
    auto refused = app()->provisioning.downloadCloudflared();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "download failed with status: 403");
    EXPECT_EQ(releases.requestCount(), 1u);
}

TEST_F(InstallTest, FailedInstallationsLeaveNothingBehind) {
    // The big incompressible library comes first, so half of the stream ends inside it.
    std::string good = buildTarGz({tarFile("libbig.so.1", filler(100'000)), tarFile("llama-server", "#!server"),
                                   tarFile("cloudflared", "#!cf")});
    std::string halfGzip = good.substr(0, good.size() / 2);
    std::string noPrograms = buildTarGz({tarFile("bin/libggml.so.1", "ggml"), tarFile("bin/libggml.1.dylib", "ggml"),
                                         tarSymlink("bin/llama-server", "x"), tarSymlink("bin/cloudflared", "x")});
    struct Case {
        const char* what;
        FakeHandler handler;
        std::string pinnedBytes;  // the bytes whose digest is pinned
        std::string llamaError;   // "" when any error will do
        bool archiveFault;        // a fault inside the archive: the bare Linux tunnel client has none
    };
    const Case cases[] = {
        {"404", [](const FakeRequest&) { return FakeReply::text(404, "Not Found"); }, "x",
         "download failed with status: 404", false},
        {"body cut short", [good](const FakeRequest&) { return FakeReply::cutShort(good.substr(0, 5000), good.size()); },
         good, "", false},
        {"not gzip", [](const FakeRequest&) { return FakeReply::text(200, "<html>maintenance</html>"); },
         "<html>maintenance</html>", "failed to extract: gzip: invalid header", true},
        {"gzip stream cut short", [halfGzip](const FakeRequest& r) { return FakeReply::file(r, halfGzip); }, halfGzip,
         "", true},
        {"programs missing", [noPrograms](const FakeRequest& r) { return FakeReply::file(r, noPrograms); }, noPrograms,
         "failed to extract: llama-server not found in archive", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        releases.route(kLlamaPath, c.handler);
        releases.route(kCloudflaredPath, c.handler);
        pin("TOLVAR_LLAMA_ARCHIVE_SHA256", sha256Hex(c.pinnedBytes));
        pin("TOLVAR_CLOUDFLARED_ARCHIVE_SHA256", sha256Hex(c.pinnedBytes));

        removeTree(dataDir());
        auto llama = app()->provisioning.downloadLlamaServer();
        ASSERT_FALSE(llama);
        if (!c.llamaError.empty()) {
            EXPECT_EQ(llama.error().text(), c.llamaError);
        }
        EXPECT_EQ(treeOf(dataDir()), std::set<std::string>{});  // whole or absent

        if (c.archiveFault && hostPlatform() != Platform::MacArm64) continue;
        removeTree(dataDir());
        auto cloudflared = app()->provisioning.downloadCloudflared();
        ASSERT_FALSE(cloudflared);
        EXPECT_EQ(treeOf(dataDir()), std::set<std::string>{});
    }
    EXPECT_TRUE(quarantineLogs().empty());
}

TEST_F(InstallTest, MissingCloudflaredReleaseShowsTheErrorAndStartsNoTunnel) {
    // Nothing routed: the release service answers 404.
    pin("TOLVAR_CLOUDFLARED_ARCHIVE_SHA256", sha256Hex("anything"));
    app()->ensureCloudflaredAndStart();

    auto statuses = statusEvents();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0]["status"], "downloading");
    EXPECT_EQ(statuses[1], (nlohmann::json{{"status", "error"},
                                           {"url", ""},
                                           {"data", "Failed to download cloudflared: download failed with status: 404"}}));
    EXPECT_EQ(app()->GetStatus(), "error");
    EXPECT_EQ(treeOf(dataDir()), std::set<std::string>{});
    EXPECT_EQ(app()->tunnel.tunnelCmd(), nullptr);
}

// A build that pins no digest: each release file is checked against the SHA-256 that GitHub's
// release API states for it, asked before the download (the API stand-in serves HTTPS on
// loopback). An answer that may pass by itself is asked again, as a download is tried again; every
// other answer that gives no usable digest is refused with its own reason, before anything is
// downloaded or installed; a pin, also one set through the environment, always wins.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <thread>

#include "app/orchestration/app.hpp"
#include "app/core/settings.hpp"
#include "app/provisioning/sha256.hpp"
#include "app/provisioning/stated_digest.hpp"
#include "fakes/http_server/fake_http_server.hpp"
#include "fakes/http_server/release_api.hpp"
#include "fixture.hpp"

using namespace tolvar;
using namespace tolvar::testing;
using namespace std::chrono_literals;

namespace {

const Platform kPlatform = hostPlatform().value_or(Platform::LinuxX64);

std::string localTime(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
    return buf;
}

struct StatedDigestTest : ::testing::Test {
    StatedDigestTest() { trustTestCa(); }

    TempHome home;
    FakeHttpServer releases;  // GitHub's downloads
    FakeHttpServer api;       // GitHub's REST API
    ScopedEnv releasesUrl{"TOLVAR_RELEASES_BASE_URL", releases.url()};
    ScopedEnv apiUrl{"TOLVAR_RELEASES_API_URL", api.url()};
    EventRecorder events;
    std::unique_ptr<App> app;

    // An app made from the environment; `pinned` false: of a build whose pins are all empty,
    // whatever pins.hpp holds. Passing failures are tried again after short pauses, for a short
    // while, unless `adjust` says otherwise.
    App& newApp(bool pinned, const std::function<void(Timings&)>& adjust = {}) {
        Settings settings = Settings::fromEnvironment();
        if (!pinned) settings.llamaArchiveDigest = settings.cloudflaredArchiveDigest = settings.llamaVulkanArchiveDigest = "";
        settings.timings.downloadRetryFirstPause = 5ms;
        settings.timings.downloadRetryLongestPause = 20ms;
        settings.timings.downloadRetryLimit = 200ms;
        if (adjust) adjust(settings.timings);
        app.reset();
        app = std::make_unique<App>(settings);
        app->board.attach(&events);
        return *app;
    }
    std::vector<std::string> checkLogs() const {
        std::vector<std::string> out;
        for (const auto& line : events.logs()) {
            if (line.find(": checked against ") != std::string::npos) out.push_back(line);
        }
        return out;
    }
};

}  // namespace

TEST_F(StatedDigestTest, EveryAnswerWithoutAUsableDigestIsRefusedBeforeTheDownload) {
    const ReleaseAsset llama = llamaAsset(kPlatform, Settings{});
    const std::string path = releaseApiPath(llama.repo, llama.tag);
    const std::string name = llama.assetName;
    const std::string refusal =
        "cannot verify " + name + " (ggml-org/llama.cpp b7668): this build pins no SHA-256 for it, and ";
    const std::string evil = "an archive that is not the one GitHub holds";
    releases.route(llama.url, [evil](const FakeRequest& r) { return FakeReply::file(r, evil); });
    FakeHttpServer elsewhere;
    serveRelease(elsewhere, llama.repo, llama.tag, {{name, githubDigest(evil)}});

    const std::time_t reset = std::time(nullptr) + 600;
    auto rateLimited = [reset](int status) {
        return [reset, status](const FakeRequest&) {
            FakeReply r = FakeReply::text(status,
                                          R"({"message":"API rate limit exceeded for 203.0.113.7.","documentation_url":)"
                                          R"("https://docs.github.com/rest/overview/resources-in-the-rest-api#rate-limiting"})",
                                          "application/json; charset=utf-8");
            r.headers.insert(r.headers.end(), {{"X-RateLimit-Limit", "60"},
                                               {"X-RateLimit-Remaining", "0"},
                                               {"X-RateLimit-Reset", std::to_string(reset)},
                                               {"X-RateLimit-Resource", "core"}});
            return r;
        };
    };
    auto document = [](std::string body) {
        return [body](const FakeRequest& r) { return releaseApiReply(r, body); };
    };
    auto release = [&](std::vector<ApiAsset> files) { return document(releaseDocument(llama.repo, llama.tag, files)); };
    FakeReply fiftyMegabytes;  // declared, and it would never end: the length alone refuses it
    fiftyMegabytes.body = R"({"name":"filler","digest":null},)";
    fiftyMegabytes.declaredLength = 50u << 20;
    fiftyMegabytes.endless = true;

    struct Case {
        const char* what;
        FakeHandler answer;
        std::string error;  // the whole error text
        std::size_t downloads = 0;
    };
    const Case cases[] = {
        {"no digest member",
         document(R"({"tag_name":"b7668","assets":[{"name":")" + name + R"(","size":12,"state":"uploaded"}]})"),
         refusal + "GitHub states no digest for it"},
        {"a null digest (a file uploaded before GitHub computed them)", release({{name, std::nullopt}}),
         refusal + "GitHub states no digest for it"},
        {"a SHA-1 digest", release({{name, "sha1:" + std::string(40, 'a')}}),
         refusal + "the digest GitHub states for it is not \"sha256:\" and 64 hex characters"},
        {"a digest one digit short", release({{name, "sha256:" + std::string(63, 'a')}}),
         refusal + "the digest GitHub states for it is not \"sha256:\" and 64 hex characters"},
        {"a digest that is not text", document(R"({"assets":[{"name":")" + name + R"(","digest":12345}]})"),
         refusal + "the digest GitHub states for it is not \"sha256:\" and 64 hex characters"},
        {"the file missing, others under names close to it",
         release({{"llama-b7668-bin-ubuntu-x64.zip", githubDigest("zip")},
                  {"LLAMA-B7668-BIN-UBUNTU-X64.TAR.GZ", githubDigest("upper")},
                  {name + ".sig", githubDigest("signature")},
                  {"llama-b7668-bin-macos-x64.tar.gz", githubDigest("intel mac")}}),
         refusal + "GitHub's release has no file of that name"},
        {"no list of files", document(R"({"tag_name":"b7668","assets":{"name":")" + name + R"("}})"),
         refusal + "GitHub's answer is not a release with a list of files"},
        {"404", [](const FakeRequest&) { return FakeReply::text(404, R"({"message":"Not Found","status":"404"})"); },
         refusal + "GitHub's release API answered HTTP 404"},
        {"403 with a used-up rate limit", rateLimited(403),
         refusal + "GitHub's API takes no more requests from this address for now (rate limit); it resets at " +
             localTime(reset) + " (in 10 minutes)"},
        {"429 with a used-up rate limit", rateLimited(429),
         refusal + "GitHub's API takes no more requests from this address for now (rate limit); it resets at " +
             localTime(reset) + " (in 10 minutes)"},
        {"403 that is not the rate limit",
         [](const FakeRequest&) { return FakeReply::text(403, "Request forbidden by administrative rules."); },
         refusal + "GitHub's release API answered HTTP 403"},
        {"a 50 MB document", [fiftyMegabytes](const FakeRequest&) { return fiftyMegabytes; },
         refusal + "GitHub's answer is longer than 4 MiB, more than a release takes"},
        {"a document without a length that never ends", [](const FakeRequest&) { return FakeReply::endlessBody(); },
         refusal + "GitHub's answer is longer than 4 MiB, more than a release takes"},
        {"invalid JSON", document(R"({"tag_name":"b7668","assets":[{"name":")" + name + R"(","digest":"sha256:)"),
         refusal + "GitHub's answer is unreadable ("},
        {"a redirect to another host",
         [&](const FakeRequest&) { return FakeReply::redirect(elsewhere.localhostUrl() + path); },
         refusal + "GitHub's release API answered with a redirect (HTTP 302), which is not followed: the digest must "
                   "come from the API itself"},
        {"a digest the download does not match", release({{name, githubDigest("the genuine archive")}}),
         "archive failed verification: sha256 " + sha256Hex(evil) + ", expected " + sha256Hex("the genuine archive"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        removeTree(home.dataDir());
        releases.clearRequests();
        api.clearRequests();
        api.route(path, c.answer);

        auto result = newApp(false).provisioning.downloadLlamaServer();

        ASSERT_FALSE(result);
        if (std::string(c.what) == "invalid JSON") {
            EXPECT_EQ(result.error().text().rfind(c.error, 0), 0u) << result.error().text();
        } else {
            EXPECT_EQ(result.error().text(), c.error);
        }
        EXPECT_EQ(api.requestCount(path), 1u);
        EXPECT_EQ(releases.requestCount(), c.downloads);
        EXPECT_EQ(treeOf(home.dataDir()), std::set<std::string>{});  // nothing installed, no file left
        EXPECT_EQ(checkLogs(), std::vector<std::string>{});
    }
    EXPECT_EQ(elsewhere.requestCount(), 0u);
}

// The five files of the two platforms, each looked up by its exact name in its own release,
// where names close to it come first.
TEST_F(StatedDigestTest, EachPlatformsFilesAreLookedUpByTheirExactNameInTheirRelease) {
    Settings settings = Settings::fromEnvironment();
    const std::vector<ReleaseAsset> assets = {
        llamaAsset(Platform::MacArm64, settings),
        cloudflaredAsset(Platform::MacArm64, settings),
        llamaAsset(Platform::LinuxX64, settings),
        llamaAsset(Platform::LinuxX64, settings, LlamaBuild::Vulkan),
        cloudflaredAsset(Platform::LinuxX64, settings),
    };
    // Each file's stated digest is the SHA-256 of its name, so a wrong pick shows.
    std::vector<ApiAsset> llamaFiles, tunnelFiles;
    for (const char* decoy : {"llama-b7668-bin-macos-x64.tar.gz", "llama-b7668-bin-ubuntu-x64.zip",
                              "llama-b7668-bin-ubuntu-vulkan-x64.zip", "llama-b7668-xcframework.zip"}) {
        llamaFiles.push_back({decoy, githubDigest(decoy)});
    }
    for (const char* decoy : {"cloudflared-darwin-amd64.tgz", "cloudflared-linux-amd64.deb", "cloudflared-linux-arm64"}) {
        tunnelFiles.push_back({decoy, githubDigest(decoy)});
    }
    for (const auto& a : assets) {
        (a.what == "llama.cpp" ? llamaFiles : tunnelFiles).push_back({a.assetName, githubDigest(a.assetName)});
    }
    serveRelease(api, "ggml-org/llama.cpp", "b7668", llamaFiles);
    serveRelease(api, "cloudflare/cloudflared", "2025.11.1", tunnelFiles);

    Cancellation stop;
    StatusBoard board;
    for (const auto& a : assets) {
        SCOPED_TRACE(a.assetName);
        auto digest = fetchStatedDigest(a, settings, stop, board);
        ASSERT_TRUE(digest) << digest.error().text();
        EXPECT_EQ(*digest, sha256Hex(a.assetName));
    }
    auto requests = api.requests();
    ASSERT_EQ(requests.size(), assets.size());
    for (const auto& r : requests) {
        EXPECT_TRUE(r.path == "/repos/ggml-org/llama.cpp/releases/tags/b7668" ||
                    r.path == "/repos/cloudflare/cloudflared/releases/tags/2025.11.1")
            << r.path;
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("accept"), "application/vnd.github+json");
        EXPECT_TRUE(r.header("user-agent").has_value());
    }
}

// A pin, here one set through the environment as the tests do, is the check, and the API is
// never asked; the same build without it asks once and installs what matches the stated digest.
TEST_F(StatedDigestTest, APinWinsOverTheApiAndWithoutOneTheStatedDigestIsTheCheck) {
    const ReleaseAsset tunnel = cloudflaredAsset(kPlatform, Settings{});
    const std::string bytes = kPlatform == Platform::MacArm64 ? buildTarGz({tarFile("cloudflared", "#!cf")}) : "#!cf";
    releases.route(tunnel.url, [bytes](const FakeRequest& r) { return FakeReply::file(r, bytes); });
    const std::string path = releaseApiPath(tunnel.repo, tunnel.tag);
    // Stated wrongly: had it been asked, the install would fail.
    serveRelease(api, tunnel.repo, tunnel.tag, {{tunnel.assetName, githubDigest("something else")}});
    const std::set<std::string> installed = {"cloudflared/", "cloudflared/cloudflared (0755)", "cloudflared/.release (0644)"};

    {
        ScopedEnv pin("TOLVAR_CLOUDFLARED_ARCHIVE_SHA256", sha256Hex(bytes));
        auto result = newApp(true).provisioning.downloadCloudflared();
        ASSERT_TRUE(result) << result.error().text();
    }
    EXPECT_EQ(api.requestCount(), 0u);
    EXPECT_EQ(treeOf(home.dataDir()), installed);
    EXPECT_EQ(checkLogs(), std::vector<std::string>{"cloudflared 2025.11.1: checked against the pinned SHA-256"});

    removeTree(home.dataDir());
    events.clear();
    serveRelease(api, tunnel.repo, tunnel.tag, {{tunnel.assetName, githubDigest(bytes)}});
    auto result = newApp(false).provisioning.downloadCloudflared();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(api.requestCount(path), 1u);
    EXPECT_EQ(treeOf(home.dataDir()), installed);
    EXPECT_EQ(checkLogs(), std::vector<std::string>{"cloudflared 2025.11.1: checked against the SHA-256 that GitHub "
                                                    "states for " + tunnel.assetName + " (this build pins no digest)"});
}

// An answer that may well be otherwise a moment later -- a failing or busy API, a rate limit with
// requests left, an answer cut short -- is asked again after a pause, logged as a download's try
// is, and the install goes on with the digest stated. One that goes on past the time allowed ends
// the install with its own reason; the final answers are never asked again (see the first test).
TEST_F(StatedDigestTest, APassingFailureIsAskedAgainAndTheInstallGoesOn) {
    const ReleaseAsset tunnel = cloudflaredAsset(kPlatform, Settings{});
    const std::string bytes = kPlatform == Platform::MacArm64 ? buildTarGz({tarFile("cloudflared", "#!cf")}) : "#!cf";
    releases.route(tunnel.url, [bytes](const FakeRequest& r) { return FakeReply::file(r, bytes); });
    const std::string path = releaseApiPath(tunnel.repo, tunnel.tag);
    const std::string document = releaseDocument(tunnel.repo, tunnel.tag, {{tunnel.assetName, githubDigest(bytes)}});
    const std::string retried = "Asking GitHub for the SHA-256 of " + tunnel.assetName + " failed (";
    FakeReply busy = FakeReply::text(429, R"({"message":"You have exceeded a secondary rate limit."})", "application/json");
    busy.headers.insert(busy.headers.end(), {{"X-RateLimit-Limit", "60"}, {"X-RateLimit-Remaining", "57"}});

    struct Case {
        const char* what;
        FakeReply first;
        std::string reason;  // the logged reason begins so
    };
    const Case cases[] = {
        {"503", FakeReply::text(503, "No server is currently available to service your request."),
         "GitHub's release API answered HTTP 503)"},
        {"429 with requests left", busy, "GitHub's release API answered HTTP 429)"},
        {"an answer cut short", FakeReply::cutShort(document.substr(0, 40), document.size()),
         "GitHub's answer did not arrive whole ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        removeTree(home.dataDir());
        events.clear();
        api.clearRequests();
        releases.clearRequests();
        auto answered = std::make_shared<std::atomic<int>>(0);
        api.route(path, [answered, first = c.first, document](const FakeRequest& r) {
            return (*answered)++ == 0 ? first : releaseApiReply(r, document);
        });

        auto result = newApp(false).provisioning.downloadCloudflared();

        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(api.requestCount(path), 2u);
        EXPECT_EQ(releases.requestCount(), 1u);
        std::vector<std::string> retries;
        for (const auto& line : events.logs()) {
            if (line.starts_with(retried)) retries.push_back(line);
        }
        ASSERT_EQ(retries.size(), 1u);
        EXPECT_TRUE(retries[0].starts_with(retried + c.reason)) << retries[0];
        EXPECT_TRUE(retries[0].ends_with("; trying again in 0.005 s")) << retries[0];
        EXPECT_EQ(checkLogs(), std::vector<std::string>{"cloudflared 2025.11.1: checked against the SHA-256 that GitHub "
                                                        "states for " + tunnel.assetName + " (this build pins no digest)"});
        EXPECT_EQ(treeOf(home.dataDir()),
                  (std::set<std::string>{"cloudflared/", "cloudflared/cloudflared (0755)", "cloudflared/.release (0644)"}));
    }

    removeTree(home.dataDir());
    api.clearRequests();
    releases.clearRequests();
    api.route(path, [](const FakeRequest&) { return FakeReply::text(503, "Service Unavailable"); });
    auto result = newApp(false).provisioning.downloadCloudflared();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "cannot verify " + tunnel.assetName + " (" + tunnel.repo + " " + tunnel.tag +
                                         "): this build pins no SHA-256 for it, and GitHub's release API answered HTTP 503");
    EXPECT_GT(api.requestCount(path), 2u);
    EXPECT_EQ(releases.requestCount(), 0u);
    EXPECT_EQ(treeOf(home.dataDir()), std::set<std::string>{});
}

// The question to the API ends with the app: a quit while it waits for an answer, or in the pause
// before it is asked again, ends the install.
TEST_F(StatedDigestTest, AQuitEndsTheQuestionToTheApi) {
    const ReleaseAsset llama = llamaAsset(kPlatform, Settings{});
    const std::string path = releaseApiPath(llama.repo, llama.tag);
    struct Case {
        const char* when;
        FakeReply answer;
        std::string waitFor;  // the log line after which the quit comes; empty: the request
    };
    const Case cases[] = {
        {"while it waits for an answer", FakeReply::never(), ""},
        {"in the pause after a failing answer", FakeReply::text(503, "Service Unavailable"),
         "Asking GitHub for the SHA-256 of " + llama.assetName +
             " failed (GitHub's release API answered HTTP 503); trying again in 600 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        api.clearRequests();
        events.clear();
        api.route(path, [answer = c.answer](const FakeRequest&) { return answer; });
        // Pauses far longer than the test: only the quit ends this one.
        App& a = newApp(false, [](Timings& t) { t.downloadRetryFirstPause = t.downloadRetryLimit = 10min; });
        bool ready = false;
        std::thread quit([&] {
            ready = c.waitFor.empty() ? eventually([&] { return api.requestCount(path) == 1; })
                                      : events.waitForLog(c.waitFor);
            a.provisioning.shutdown();
        });

        auto result = a.provisioning.downloadLlamaServer();
        quit.join();
        EXPECT_TRUE(ready);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "cannot verify " + llama.assetName +
                                             " (ggml-org/llama.cpp b7668): this build pins no SHA-256 for it, and GitHub's "
                                             "release API could not be asked (request cancelled)");
        EXPECT_EQ(api.requestCount(path), 1u);
        EXPECT_EQ(releases.requestCount(), 0u);
        EXPECT_EQ(treeOf(home.dataDir()), std::set<std::string>{});
    }
}

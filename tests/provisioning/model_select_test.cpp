// Model selection against a stand-in hub: size probes, the variant choice over memory sizes and
// probe outcomes, the repository listing, and the whole model stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <cstdlib>
#include <map>

#include "app/orchestration/app.hpp"
#include "app/provisioning/data_dir.hpp"
#include "app/core/settings.hpp"
#include "fakes/http_server/fake_http_server.hpp"
#include "support/files.hpp"
#include "app/provisioning/sha256.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::FakeRequest;

constexpr const char* kRepo = "unsloth/gemma-3n-E4B-it-GGUF";
const std::string kResolve = std::string("/") + kRepo + "/resolve/main/";
const std::string kApi = std::string("/api/models/") + kRepo;
constexpr int64_t GiB = 1LL << 30;

int64_t gib(double n) { return static_cast<int64_t>(std::llround(n * static_cast<double>(GiB))); }

// A HEAD answer declaring `size` bytes, or a server error when size < 0.
FakeReply headWithSize(int64_t size) {
    if (size < 0) return FakeReply::text(500, "probe failed");
    FakeReply r;
    r.declaredLength = static_cast<uint64_t>(size);
    return r;
}

class Hub : public ::testing::Test {
protected:
    void SetUp() override {
        testing::trustTestCa();
        ::setenv("TOLVAR_HUB_BASE_URL", hub.url().c_str(), 1);
        // The same machine everywhere: 8 GiB in total, 1 GiB available.
        path.script("sysctl", "echo 8589934592");
        path.script("vm_stat", "printf 'Mach Virtual Memory Statistics: (page size of 4096 bytes)\\nPages free: 262144.\\n'");
    }

    // Serves HEAD probes from a table of sizes (negative: the probe fails).
    void serveSizes(std::map<std::string, int64_t> sizes) {
        hub.routePrefix(kResolve, [sizes = std::move(sizes)](const FakeRequest& r) {
            auto it = sizes.find(r.path.substr(kResolve.size()));
            return headWithSize(it == sizes.end() ? -1 : it->second);
        });
    }

    std::size_t probesOf(const std::string& file) const {
        std::size_t n = 0;
        for (const auto& r : hub.requests()) n += r.method == "HEAD" && r.path == kResolve + file;
        return n;
    }

    // Made on first use, from the environment as it is then.
    App& app() {
        if (!app_) {
            Settings settings = Settings::fromEnvironment();
            settings.timings.probeLimit = probeLimit;
            settings.timings.downloadRetryFirstPause = 5ms;
            settings.timings.downloadRetryLongestPause = 20ms;
            settings.timings.downloadRetryLimit = 200ms;
            app_ = std::make_unique<App>(settings);
            app_->board.attach(&rec);
        }
        return *app_;
    }

    FakeHttpServer hub;
    testing::EventRecorder rec;
    testing::TempHome home;
    testing::PathDir path;
    // Generous: ten redirects or a TLS handshake under a sanitizer on a busy machine take a while.
    // The test of the limit itself sets its own.
    std::chrono::milliseconds probeLimit = 15s;
    std::unique_ptr<App> app_;
};

TEST_F(Hub, SizeProbe) {
    auto headNoLength = [](FakeReply get) {
        return [get](const FakeRequest& r) {
            if (r.method == "HEAD") {
                auto head = FakeReply::text(200, "");
                head.framing = FakeReply::Framing::Close;  // no length at all
                return head;
            }
            return get;
        };
    };
    auto ranged = [](std::string contentRange) {
        auto r = FakeReply::text(206, "x");
        r.headers.emplace_back("Content-Range", contentRange);
        return r;
    };
    // name -> (hub behaviour, the size as text or a part of the error's text)
    std::vector<std::pair<std::string, std::pair<testing::FakeHandler, std::string>>> cases = {
        {"HEAD declares the length", {[](const FakeRequest&) { return headWithSize(12'345); }, "12345"}},
        {"Content-Range fallback", {headNoLength(ranged("bytes 0-0/12345")), "12345"}},
        {"Content-Range with blanks", {headNoLength(ranged("bytes 0-0/ 777 ")), "777"}},
        {"whole file, no Content-Range, never read",
         {headNoLength(FakeReply::endlessBody(uint64_t{1} << 40)), "could not determine file size"}},
        {"unknown total", {headNoLength(ranged("bytes 0-0/*")), "could not determine file size"}},
        {"negative total", {headNoLength(ranged("bytes 0-0/-5")), "could not determine file size"}},
        {"two slashes", {headNoLength(ranged("bytes 0-0/12/34")), "could not determine file size"}},
        {"HEAD refused", {[](const FakeRequest&) { return FakeReply::text(404, "gone"); }, "HEAD status 404"}},
        {"endless redirects",
         {[](const FakeRequest& r) { return FakeReply::redirect(r.path + "x"); }, "too many redirects"}},
    };
    for (auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        hub.clearRequests();
        hub.routePrefix(kResolve, c.first);
        auto size = app().provisioning.hfFileSizeBytes(kRepo, "m.gguf");
        std::string got = size ? std::to_string(*size) : size.error().text();
        EXPECT_NE(got.find(c.second), std::string::npos) << got;
        if (name == "endless redirects") {
            EXPECT_EQ(hub.requestCount(), 10u);
        }
        if (name == "Content-Range fallback") {
            auto reqs = hub.requests();
            ASSERT_EQ(reqs.size(), 2u);
            EXPECT_EQ(reqs[0].method, "HEAD");
            EXPECT_EQ(reqs[1].method, "GET");
            EXPECT_EQ(reqs[1].header("range"), "bytes=0-0");
        }
    }
}

TEST_F(Hub, SizeProbeIsTimeLimited) {
    probeLimit = 300ms;
    hub.routePrefix(kResolve, [](const FakeRequest&) { return FakeReply::never(); });
    EXPECT_FALSE(app().provisioning.hfFileSizeBytes(kRepo, "m.gguf"));
}

TEST_F(Hub, FileNamesWithFoldersAndOddCharactersAreEncodedPerSegment) {
    hub.routePrefix(kResolve, [](const FakeRequest&) { return headWithSize(5); });
    ASSERT_TRUE(app().provisioning.hfFileSizeBytes(kRepo, "UD Q4/gemma#1?.gguf"));
    ASSERT_TRUE(app().provisioning.hfFileSizeBytes(kRepo, "gemma-3n-E4B-it-Q4_K_M.gguf"));
    auto reqs = hub.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, kResolve + "UD%20Q4/gemma%231%3F.gguf");
    EXPECT_EQ(reqs[0].query, "download=true");
    EXPECT_EQ(reqs[1].target, kResolve + "gemma-3n-E4B-it-Q4_K_M.gguf?download=true");
}

TEST_F(Hub, VariantChoice) {
    const std::vector<std::string> files = {
        "gemma-3n-E4B-it-BF16.gguf",       "big/gemma-3n-E4B-it-Q8_0-XL.gguf", "gemma-3n-E4B-it-Q8_0.gguf",
        "gemma-3n-E4B-it-Q4_K_M.gguf",     "gemma-3n-E4B-it-UD-Q2_K_XL.gguf",  "gemma-3n-E4B-it-IQ2_XXS.gguf",
    };
    const std::map<std::string, int64_t> sizes = {
        {files[0], gib(13)}, {files[1], gib(12.5)}, {files[2], gib(7)},
        {files[3], gib(4)},  {files[4], gib(2.5)},  {files[5], gib(1.5)},
    };
    struct Case {
        const char* name;
        int64_t ram;
        std::vector<std::string> failing;  // probes that fail
        std::string chosen;                // or the error
    } cases[] = {
        {"32 GiB: BF16 is no longer preferred; the first q8_0 file that fits", gib(32), {}, files[1]},
        {"64 GiB, the 8- and 4-bit probes fail: a 2-bit file, not the BF16 that fits", gib(64),
         {files[1], files[2], files[3]}, files[4]},
        {"64 GiB, only BF16 can be probed: it, as the smallest", gib(64),
         {files[1], files[2], files[3], files[4], files[5]}, files[0]},
        {"16 GiB: first fitting file of the best pattern", gib(16), {}, files[2]},
        {"11 GiB: a file of exactly memory minus 4 GiB fits", gib(11), {}, files[2]},
        {"11 GiB less a byte: it no longer does", gib(11) - 1, {}, files[3]},
        {"8 GiB", gib(8), {}, files[3]},
        {"16 GiB, the best fit's probe fails", gib(16), {files[2]}, files[3]},
        {"0 bytes: the smallest", 0, {}, files[5]},
        {"0 bytes, smallest probe fails", 0, {files[5]}, files[4]},
        {"every probe fails", gib(64), files, "could not select a GGUF (size probing failed)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = sizes;
        for (const auto& f : c.failing) table[f] = -1;
        serveSizes(table);
        auto got = app().provisioning.chooseBestGemma3nVariant(c.ram, files);
        if (c.chosen.starts_with("could not")) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), c.chosen);
            continue;
        }
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->first, c.chosen);
        EXPECT_EQ(got->second, table.at(c.chosen));
    }

    auto none = app().provisioning.chooseBestGemma3nVariant(gib(16), {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "no GGUF files found in repo");
}

TEST_F(Hub, ProbesAreNotRemembered) {
    // Matches "q2_k_xl" (rank 20) and "q2_k" (rank 22); nothing fits in 0 bytes, so it is probed
    // in both ranks and once more in the fallback pass.
    serveSizes({{"m-UD-Q2_K_XL.gguf", gib(2)}});
    auto got = app().provisioning.chooseBestGemma3nVariant(0, {"m-UD-Q2_K_XL.gguf"});
    ASSERT_TRUE(got);
    EXPECT_EQ(probesOf("m-UD-Q2_K_XL.gguf"), 3u);
}

TEST_F(Hub, Listing) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::string expect;  // names joined by '|', or the error's beginning
    } cases[] = {
        {"GGUF names as listed",
         FakeReply::text(200, R"({"id":"x","siblings":[{"rfilename":"README.md"},{"rfilename":"A-Q4_K_M.GGUF"},
             {"rfilename":"sub/b.gguf","size":3},{"rfilename":"c.gguf.part"},{"rfilename":"odd name ü.gguf"}]}
             trailing text is not read)"),
         "A-Q4_K_M.GGUF|sub/b.gguf|odd name ü.gguf"},
        {"no siblings", FakeReply::text(200, R"({"id":"x"})"), ""},
        {"not JSON", FakeReply::text(200, "<html>busy</html>"), "failed to parse HF API response: "},
        {"siblings not a list", FakeReply::text(200, R"({"siblings":"many"})"), "failed to parse HF API response: "},
        {"name not a string", FakeReply::text(200, R"({"siblings":[{"rfilename":7}]})"), "failed to parse HF API response: "},
        {"server error", FakeReply::text(503, "{}"), "HF API returned status: 503"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub.route(kApi, [&](const FakeRequest&) { return c.reply; });
        auto got = app().provisioning.listHFSiblings(kRepo);
        std::string text;
        if (got) {
            for (const auto& n : *got) text += (text.empty() ? "" : "|") + n;
            EXPECT_EQ(text, c.expect);
        } else {
            EXPECT_EQ(got.error().text().rfind(c.expect, 0), 0u) << got.error().text();
            EXPECT_FALSE(c.expect.empty());
        }
    }

    FakeHttpServer* gone = new FakeHttpServer();
    ::setenv("TOLVAR_HUB_BASE_URL", gone->url().c_str(), 1);
    delete gone;
    app_.reset();
    auto unreachable = app().provisioning.listHFSiblings(kRepo);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().text().rfind("failed to query HF API: ", 0), 0u) << unreachable.error().text();
}

TEST_F(Hub, ExistingModelPathIsUsedWithoutTheNetwork) {
    const std::string model = getModelsDir() + "/mine.gguf";
    testing::writeFile(model, "weights");
    auto got = app().provisioning.ensureGemma3nModel(model);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, model);
    EXPECT_EQ(hub.requestCount(), 0u);
    EXPECT_TRUE(rec.logs().empty());
}

TEST_F(Hub, DownloadsTheChoiceUnderItsLastPathElementThenFindsItOnDisk) {
    const std::string name = "sub dir/gemma-3n-E4B-it-Q4_K_M.gguf";
    const std::string content(300'000, 'w');
    hub.route(kApi, [&](const FakeRequest&) {
        return FakeReply::text(200, nlohmann::json{{"siblings",
                                                    {{{"rfilename", name}, {"lfs", {{"sha256", sha256Hex(content)}}}},
                                                     {{"rfilename", "x.txt"}}}}}
                                        .dump());
    });
    hub.routePrefix(kResolve, [&](const FakeRequest& r) {
        if (r.path != kResolve + "sub%20dir/gemma-3n-E4B-it-Q4_K_M.gguf") return FakeReply::text(404, "");
        auto reply = FakeReply::file(r, content);
        reply.pieceSize = 64 * 1024;
        return reply;
    });
    auto got = app().provisioning.ensureGemma3nModel(getModelsDir() + "/deleted-since.gguf");  // gone: select again
    ASSERT_TRUE(got) << got.error().text();
    const std::string dest = getModelsDir() + "/gemma-3n-E4B-it-Q4_K_M.gguf";
    EXPECT_EQ(*got, dest);
    EXPECT_EQ(testing::readFile(dest), content);
    EXPECT_EQ(rec.logs(), (std::vector<std::string>{
                              "System RAM detected: 8.0 GB total, 1.0 GB available",
                              "Downloading model: " + name + " (0.00 GB)",
                              "Verified gemma-3n-E4B-it-Q4_K_M.gguf against the hub's SHA-256",
                              "Model downloaded: " + dest,
                          }));
    // The listing that names the files also carries their digests: no request more.
    ASSERT_EQ(hub.requestCount(kApi), 1u);
    EXPECT_EQ(hub.requests().front().query, "blobs=true");
    auto downloading = rec.named("tunnel:status");
    ASSERT_EQ(downloading.size(), 1u);
    EXPECT_EQ(downloading[0].payload, (nlohmann::json{{"status", "downloading"}, {"url", name}, {"data", ""}}));
    auto progress = rec.named("tunnel:download");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().payload.get<double>(), 100.0);
    EXPECT_EQ(app().GetDownloadingWhat(), "");

    // Next time (no model path recorded) the hub is asked again, but nothing is downloaded.
    rec.clear();
    hub.clearRequests();
    auto again = app().provisioning.ensureGemma3nModel("");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, dest);
    EXPECT_EQ(rec.logs().back(), "Model already downloaded: " + dest);
    for (const auto& r : hub.requests()) EXPECT_NE(r.method == "GET" && r.path.starts_with(kResolve), true);
}

// The user quits half-way through the model and starts the app again: the partial file survives
// the start-up sweep, the rest is asked for with Range, and the whole is checked against the
// hub's digest.
TEST_F(Hub, AModelDownloadStoppedHalfWayContinuesAtTheNextStart) {
    const std::string name = "gemma-3n-E4B-it-Q4_K_M.gguf";
    std::string content(600'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + i / 1000);
    hub.route(kApi, [&](const FakeRequest&) {
        return FakeReply::text(
            200, nlohmann::json{{"siblings", {{{"rfilename", name}, {"lfs", {{"sha256", sha256Hex(content)}}}}}}}.dump());
    });
    std::atomic<bool> stopHalfWay{true};
    hub.routePrefix(kResolve, [&](const FakeRequest& r) {
        auto reply = FakeReply::file(r, content);
        if (stopHalfWay && r.method == "GET") {
            reply.declaredLength = reply.body.size();
            reply.body.resize(300'000);
            reply.stallAfterBody = true;
        }
        return reply;
    });
    const std::string dest = getModelsDir() + "/" + name, part = dest + ".part";

    Result<std::string> first;
    std::thread pipeline([&] { first = app().provisioning.ensureGemma3nModel(""); });
    EXPECT_TRUE(testing::eventually([&] { return testing::readFile(part).size() == 300'000; }));
    app().shutdown(nullptr);  // quit
    pipeline.join();
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().text().starts_with("download interrupted: ")) << first.error().text();
    app_.reset();

    cleanupPartialDownloads();  // the next start's sweep
    ASSERT_EQ(testing::readFile(part).size(), 300'000u);

    stopHalfWay = false;
    hub.clearRequests();
    rec.clear();
    auto second = app().provisioning.ensureGemma3nModel("");
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(*second, dest);
    EXPECT_TRUE(testing::readFile(dest) == content);
    EXPECT_FALSE(testing::pathExists(part));
    EXPECT_FALSE(testing::pathExists(part + ".json"));

    std::vector<FakeRequest> gets;
    for (const auto& r : hub.requests()) {
        if (r.method == "GET" && r.path == kResolve + name) gets.push_back(r);
    }
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].header("range"), "bytes=300000-");
    EXPECT_EQ(gets[0].header("if-range"), FakeReply::etagOf(content));
    auto progress = rec.named("tunnel:download");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().payload.get<double>(), 50.0);
    testing::expectInOrder(rec.logs(), {"Resuming " + name + " at 0.00 of 0.00 GB",
                                        "Verified " + name + " against the hub's SHA-256", "Model downloaded: " + dest});
}

// A model that fails its digest leaves nothing; one cut short leaves no model, only the partial
// file for the next start.
TEST_F(Hub, FailedModelDownloadLeavesNoModel) {
    const std::string content(100'000, 'c');
    struct Case {
        const char* name;
        std::string listedDigest;
        FakeReply reply;
        std::string error;  // expected beginning
        std::vector<std::string> left;
    } cases[] = {
        {"digest mismatch", sha256Hex("something else"), FakeReply::text(200, content),
         "model failed verification: sha256 " + sha256Hex(content) + ", expected " + sha256Hex("something else"), {}},
        {"cut short", sha256Hex(content), FakeReply::cutShort(content.substr(0, 40'000), 100'000),
         "download interrupted: ", {"m-Q8_0.gguf.part"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub.route(kApi, [&](const FakeRequest&) {
            return FakeReply::text(
                200, nlohmann::json{{"siblings", {{{"rfilename", "m-Q8_0.gguf"}, {"lfs", {{"sha256", c.listedDigest}}}}}}}
                         .dump());
        });
        hub.routePrefix(kResolve, [&](const FakeRequest& r) {
            if (r.method == "HEAD") return headWithSize(100'000);
            return c.reply;
        });
        auto got = app().provisioning.ensureGemma3nModel("");
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
        EXPECT_EQ(findExistingModel(), "");
        std::vector<std::string> left;
        EXPECT_TRUE(listDirSorted(getModelsDir(), left));
        EXPECT_EQ(left, c.left);
    }
}

TEST_F(Hub, AModelWithoutAPublishedDigestIsDownloadedWithANote) {
    hub.route(kApi, [](const FakeRequest&) {
        return FakeReply::text(200, R"({"siblings":[{"rfilename":"m-Q8_0.gguf","lfs":{"sha256":"not a digest"}}]})");
    });
    hub.routePrefix(kResolve, [](const FakeRequest& r) { return FakeReply::file(r, "weights"); });
    auto got = app().provisioning.ensureGemma3nModel("");
    ASSERT_TRUE(got) << got.error().text();
    testing::expectInOrder(rec.logs(), {"Downloading model: m-Q8_0.gguf (0.00 GB)",
                                        "The hub publishes no SHA-256 for m-Q8_0.gguf; it will not be verified",
                                        "Model downloaded: " + *got});
}

TEST_F(Hub, UnusableNamesFromTheHubAreRefused) {
    hub.route(kApi, [](const FakeRequest&) {
        return FakeReply::text(200, R"({"siblings":[{"rfilename":"evil\u0000.gguf"}]})");
    });
    serveSizes({});
    hub.routePrefix(kResolve, [](const FakeRequest&) { return headWithSize(10); });
    auto got = app().provisioning.ensureGemma3nModel("");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("refusing model file name"), std::string::npos) << got.error().text();
    EXPECT_EQ(findExistingModel(), "");
}

}  // namespace
}  // namespace tolvar

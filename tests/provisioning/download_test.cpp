// The download engine against the HTTPS stand-in: progress, continuing a partial file, every way
// a server can get that wrong, retries, the digest and the free-space checks, and cancellation
// from other threads, with the partial file and its record checked after each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/orchestration/app.hpp"
#include "app/core/settings.hpp"
#include "app/provisioning/data_dir.hpp"
#include "app/provisioning/download_record.hpp"
#include "app/provisioning/download_report.hpp"
#include "app/provisioning/sha256.hpp"
#include "fakes/http_server/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::FakeRequest;
using testing::pathExists;

constexpr int64_t GiB = 1LL << 30;

std::vector<double> percents(const testing::EventRecorder& rec) {
    std::vector<double> out;
    for (const auto& e : rec.named("tunnel:download")) out.push_back(e.payload.get<double>());
    return out;
}

std::string patterned(std::size_t n, int seed = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251 + seed) % 26);
    return s;
}

// The reply cut off after `n` bytes of its body, its declared length unchanged.
FakeReply cutAfter(FakeReply reply, std::size_t n) {
    if (reply.body.size() > n) {
        reply.declaredLength = reply.body.size();
        reply.body.resize(n);
    }
    return reply;
}

// The Range header of every GET, "" for none.
std::vector<std::string> rangesAsked(const FakeHttpServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
        if (r.method == "GET") out.push_back(r.header("range").value_or(""));
    }
    return out;
}

int64_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool hasLogStartingWith(const testing::EventRecorder& rec, const std::string& prefix) {
    for (const auto& line : rec.logs()) {
        if (line.starts_with(prefix)) return true;
    }
    return false;
}

// Short pauses between tries. The limit on failures in a row: long where the download must get
// through (a loaded machine takes its time over each try), short where failures go on for good.
Settings quickSettings(std::chrono::milliseconds retryLimit = 30s) {
    Settings s = Settings::fromEnvironment();
    s.timings.downloadRetryFirstPause = 5ms;
    s.timings.downloadRetryLongestPause = 20ms;
    s.timings.downloadRetryLimit = retryLimit;
    s.timings.downloadReportInterval = 5ms;
    return s;
}

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        testing::trustTestCa();
        app.board.attach(&rec);
        soonGivesUp.board.attach(&rec);
        dir = testing::makeTempDir();
    }
    void TearDown() override { testing::removeTree(dir); }

    std::string registeredPart() { return app.provisioning.downloadPartPath(); }

    testing::EventRecorder rec;
    App app{quickSettings()};
    App soonGivesUp{quickSettings(300ms)};
    FakeHttpServer server;
    std::string dir;
};

// Progress goes to the page at the pace people read it (each event is a redraw), always ending
// at exactly 100; the log hears the speed of a download that lasts.
TEST_F(Download, ReportsProgressAtAReadingPaceEndsAtExactly100AndResetsQuietly) {
    const std::string content = patterned(1'000'003);
    server.route("/model.gguf", [&](const FakeRequest&) {
        auto r = FakeReply::text(200, content, "application/octet-stream");
        r.pieceSize = 100'000;
        r.pieceDelay = 2ms;
        return r;
    });
    const std::string dest = dir + "/model.gguf";
    testing::writeFile(dest, "an older file");
    app.board.setDownloading("model.gguf");

    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.provisioning.downloadFileWithProgress(server.url() + "/model.gguf", dest));
    auto took = std::chrono::steady_clock::now() - began;

    EXPECT_EQ(testing::readFile(dest), content);
    EXPECT_FALSE(pathExists(dest + ".part"));
    auto p = percents(rec);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.back(), 100.0);
    for (std::size_t i = 1; i < p.size(); ++i) EXPECT_GT(p[i], p[i - 1]);
    // Ten reads of 100 kB: one event per tenth of a second at most, plus the final one.
    EXPECT_LE(p.size(), static_cast<std::size_t>(took / 100ms) + 2) << p.size() << " events";
    EXPECT_TRUE(hasLogStartingWith(rec, "Downloaded 0.0 of 0.0 GB, ")) << app.GetLatestLog();
    EXPECT_EQ(rec.events().back().name, "tunnel:download");  // the reset sends nothing
    EXPECT_EQ(app.GetDownloadProgress(), 0);
    EXPECT_EQ(app.GetDownloadingWhat(), "");
    EXPECT_EQ(registeredPart(), "");
}

TEST(DownloadRate, DescribesHowFarHowFastAndHowLong) {
    const double MiB = 1 << 20;
    struct Case {
        int64_t done, total;
        double speed;
        const char* text;
    } cases[] = {
        {GiB * 12 / 10, GiB * 45 / 10, static_cast<double>(GiB * 33 / 10) / 89.5,
         "Downloaded 1.2 of 4.5 GB, 38 MB/s, about 1 min 30 s left"},
        {0, GiB * 4, 2.5 * MiB, "Downloaded 0.0 of 4.0 GB, 2.5 MB/s, about 27 min 19 s left"},
        {GiB, 2 * GiB, MiB / 4, "Downloaded 1.0 of 2.0 GB, 0.2 MB/s, about 1 h 8 min left"},
        {GiB, 2 * GiB, 1024 * MiB / 45, "Downloaded 1.0 of 2.0 GB, 23 MB/s, about 45 s left"},
        {GiB, 2 * GiB, 0, "Downloaded 1.0 of 2.0 GB, 0 MB/s"},          // stalled: no guess
        {GiB * 3 / 2, 0, 10 * MiB, "Downloaded 1.5 GB, 10 MB/s"},       // length unknown
        {2 * GiB, 2 * GiB, 10 * MiB, "Downloaded 2.0 of 2.0 GB, 10 MB/s"},  // done
    };
    for (const auto& c : cases) EXPECT_EQ(describeDownloadRate(c.done, c.total, c.speed), c.text);
}

// What an earlier run may leave beside the destination, and how servers answer the request that
// continues it: whatever they do, the file ends up whole and right, and the Range requests show
// when the partial file was continued and when it was started again.
TEST_F(Download, EveryServerFaultEndsInTheRightFile) {
    const std::string content = patterned(300'000);
    const std::string older = patterned(300'000, 5);
    const std::string etag = FakeReply::etagOf(content);
    const std::string half = content.substr(0, 150'000);
    const std::string url = server.url() + "/m.gguf";
    const std::string dest = dir + "/m.gguf", part = dest + ".part";
    const DownloadRecord record{.url = url, .finalUrl = url, .length = 300'000, .etag = etag, .lastModified = ""};
    auto leave = [&](const std::string& bytes, const DownloadRecord& rec) {
        testing::writeFile(part, bytes);
        ASSERT_TRUE(writeDownloadRecord(part, rec));
    };
    auto leaveRaw = [&](const std::string& bytes, const std::string& recordText) {
        testing::writeFile(part, bytes);
        testing::writeFile(downloadRecordPath(part), recordText);
    };
    auto withoutIfRange = [](FakeRequest r) {
        std::erase_if(r.headers, [](const auto& h) { return h.first == "If-Range" || h.first == "if-range"; });
        return r;
    };
    auto validRecordText = [&](int format) {
        return nlohmann::json{{"format", format}, {"url", url},     {"finalUrl", url},
                              {"length", 300'000}, {"etag", etag}, {"lastModified", ""}}
            .dump();
    };

    struct Case {
        const char* name;
        std::function<void()> before;  // what an earlier run left
        std::function<FakeReply(const FakeRequest&, int n)> serve;  // n: the GET's number
        std::vector<std::string> ranges;
        std::string restartLog;  // the reason logged for starting again; "" when it was not
    } cases[] = {
        {"continued where it stopped", [&] { leave(half, record); },
         [&](const FakeRequest& r, int) { return FakeReply::file(r, content); }, {"bytes=150000-"}, ""},
        {"server ignores Range", [&] { leave(half, record); },
         [&](const FakeRequest&, int) {
             auto r = FakeReply::text(200, content);
             r.headers.emplace_back("ETag", etag);
             return r;
         },
         {"bytes=150000-"}, "the server sent the whole file"},
        {"206 with another range", [&] { leave(half, record); },
         [&](const FakeRequest& r, int n) {
             if (n > 0) return FakeReply::file(r, content);
             auto wrong = FakeReply::text(206, content);
             wrong.headers.emplace_back("Content-Range", "bytes 0-299999/300000");
             return wrong;
         },
         {"bytes=150000-", ""}, "the server sent another range (\"bytes 0-299999/300000\")"},
        {"206 with a Content-Length that does not match its range", [&] { leave(half, record); },
         [&](const FakeRequest& r, int n) {
             auto reply = FakeReply::file(r, content);
             if (n == 0) reply.headers.emplace_back("Content-Length", "300000");
             return reply;
         },
         {"bytes=150000-", ""}, "the server's length does not match its range"},
        {"file changed between tries (If-Range honoured)", [&] { leave(older.substr(0, 150'000), {.url = url, .finalUrl = url, .length = 300'000, .etag = "\"older\"", .lastModified = ""}); },
         [&](const FakeRequest& r, int) { return FakeReply::file(r, content); }, {"bytes=150000-"},
         "the file changed on the server"},
        {"file changed between tries (If-Range ignored)", [&] { leave(half, record); },
         [&](const FakeRequest& r, int) { return FakeReply::file(withoutIfRange(r), content, "\"newer\""); },
         {"bytes=150000-", ""}, "the file changed on the server"},
        {"more bytes than declared", [] {},
         [&](const FakeRequest& r, int) {
             auto reply = FakeReply::file(r, content);
             reply.declaredLength = reply.body.size();
             reply.body += "and then some bytes nobody asked for";
             return reply;
         },
         {""}, ""},
        {"connection cut every 64 KiB", [] {},
         [&](const FakeRequest& r, int) { return cutAfter(FakeReply::file(r, content), 65'536); },
         {"", "bytes=65536-", "bytes=131072-", "bytes=196608-", "bytes=262144-"}, ""},
        {"busy server, then the rest", [&] { leave(half, record); },
         [&](const FakeRequest& r, int n) { return n < 2 ? FakeReply::text(n == 0 ? 503 : 429, "busy") : FakeReply::file(r, content); },
         {"bytes=150000-", "bytes=150000-", "bytes=150000-"}, ""},
        {"no validator: a cut transfer cannot be continued", [] {},
         [&](const FakeRequest& r, int n) {
             auto reply = FakeReply::file(r, content);
             std::erase_if(reply.headers, [](const auto& h) { return h.first == "ETag"; });
             return n == 0 ? cutAfter(reply, 100'000) : reply;
         },
         {"", ""}, "the partial file has no usable record"},
        {"partial larger than the file", [&] { leave(content + "extra", record); },
         [&](const FakeRequest& r, int) { return FakeReply::file(r, content); }, {""},
         "the partial file is larger than the file"},
        {"corrupted record", [&] { leaveRaw(half, R"({"format":1,"url":)"); },
         [&](const FakeRequest& r, int) { return FakeReply::file(r, content); }, {""},
         "the partial file has no usable record"},
        {"record of an older format", [&] { leaveRaw(half, validRecordText(0)); },
         [&](const FakeRequest& r, int) { return FakeReply::file(r, content); }, {""},
         "the partial file has no usable record"},
        {"record of another address", [&] { leave(half, {.url = url + "?v=2", .finalUrl = url, .length = 300'000, .etag = etag, .lastModified = ""}); },
         [&](const FakeRequest& r, int) { return FakeReply::file(r, content); }, {""},
         "the partial file belongs to another address"},
        {"whole but not yet renamed", [&] { leave(content, record); },
         [&](const FakeRequest& r, int) { return FakeReply::file(r, content); }, {"bytes=299999-"}, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        server.clearRequests();
        rec.clear();
        std::atomic<int> gets{0};
        server.route("/m.gguf", [&](const FakeRequest& r) {
            return c.serve(r, r.method == "GET" ? gets++ : 0);
        });

        auto st = app.provisioning.downloadFileWithProgress(url, dest, {.sha256 = sha256Hex(content), .size = 300'000});
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_TRUE(testing::readFile(dest) == content);
        EXPECT_EQ(rangesAsked(server), c.ranges);
        if (!c.restartLog.empty()) {
            EXPECT_TRUE(hasLogStartingWith(rec, "Starting m.gguf from the beginning: " + c.restartLog)) << app.GetLatestLog();
        } else {
            EXPECT_FALSE(hasLogStartingWith(rec, "Starting m.gguf from the beginning")) << app.GetLatestLog();
        }
        EXPECT_TRUE(hasLogStartingWith(rec, "Verified m.gguf against the hub's SHA-256"));
        EXPECT_FALSE(pathExists(part));
        EXPECT_FALSE(pathExists(downloadRecordPath(part)));
        ::unlink(dest.c_str());
    }
}

// A continued download asks with the partial file's validator, and the page sees the progress
// resume where it stopped rather than at zero.
TEST_F(Download, AContinuedDownloadCarriesItsValidatorAndResumesTheProgress) {
    const std::string content = patterned(400'000);
    const std::string url = server.url() + "/m.gguf";
    const std::string dest = dir + "/m.gguf", part = dest + ".part";
    testing::writeFile(part, content.substr(0, 300'000));
    ASSERT_TRUE(writeDownloadRecord(part, {.url = url, .finalUrl = url, .length = 400'000,
                                           .etag = FakeReply::etagOf(content), .lastModified = ""}));
    server.route("/m.gguf", [&](const FakeRequest& r) { return FakeReply::file(r, content); });
    app.board.setDownloading("m.gguf");

    ASSERT_TRUE(app.provisioning.downloadFileWithProgress(url, dest, {.sha256 = sha256Hex(content)}));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("if-range"), FakeReply::etagOf(content));
    auto p = percents(rec);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.front(), 75.0);
    EXPECT_EQ(p.back(), 100.0);
    EXPECT_TRUE(hasLogStartingWith(rec, "Resuming m.gguf at 0.00 of 0.00 GB"));
}

// Failures that do not pass by themselves end the download at once; passing ones end it once
// they have gone on for the limit. Either way a partial file that can be continued stays.
TEST_F(Download, FailuresThatLastEndTheDownload) {
    const std::string content = patterned(200'000);
    const std::string half = content.substr(0, 100'000);
    const std::string url = server.url() + "/f.gguf";
    const std::string dest = dir + "/f.gguf", part = dest + ".part";
    const DownloadRecord record{.url = url, .finalUrl = url, .length = 200'000, .etag = FakeReply::etagOf(content),
                                .lastModified = ""};
    struct Case {
        const char* name;
        bool leavePartial;
        FakeReply reply;
        std::string digest;
        std::string error;  // expected beginning
        bool retried;
        bool partialAfter;  // the partial file and its record are still there
    } cases[] = {
        {"not found", true, FakeReply::text(404, "no"), "", "download failed with status: 404", false, true},
        {"forbidden", false, FakeReply::text(403, "no"), "", "download failed with status: 403", false, false},
        {"206 to a request without Range", false, FakeReply::text(206, content), "",
         "download failed with status: 206", false, false},
        {"always busy", true, FakeReply::text(503, "busy"), "", "download failed with status: 503", true, true},
        {"always cut short", false, FakeReply::cutShort(half, 200'000), "", "download interrupted: ", true, true},
        {"digest mismatch", true, FakeReply::text(200, content), sha256Hex("another file"),
         "model failed verification: sha256 " + sha256Hex(content) + ", expected " + sha256Hex("another file"), false,
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec.clear();
        server.clearRequests();
        if (c.leavePartial) {
            testing::writeFile(part, half);
            ASSERT_TRUE(writeDownloadRecord(part, record));
        }
        server.route("/f.gguf", [&](const FakeRequest&) {
            auto r = c.reply;
            r.headers.emplace_back("ETag", record.etag);
            return r;
        });
        soonGivesUp.board.setDownloading("x");
        auto st = soonGivesUp.provisioning.downloadFileWithProgress(url, dest, {.sha256 = c.digest});
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();
        EXPECT_EQ(server.requestCount() > 1, c.retried) << server.requestCount();
        EXPECT_EQ(hasLogStartingWith(rec, "Download of f.gguf failed (" + c.error), c.retried);
        EXPECT_FALSE(pathExists(dest));
        EXPECT_EQ(pathExists(part), c.partialAfter);
        EXPECT_EQ(soonGivesUp.GetDownloadingWhat(), "x");  // the caller decides what the user sees
        EXPECT_EQ(soonGivesUp.provisioning.downloadPartPath(), "");
        ::unlink(part.c_str());
        removeDownloadRecord(part);
    }
}

TEST_F(Download, LocalFailuresAreReported) {
    server.route("/f", [](const FakeRequest&) { return FakeReply::text(200, std::string(70'000, 'z')); });

    auto noDir = app.provisioning.downloadFileWithProgress(server.url() + "/f", dir + "/missing/f.gguf");
    ASSERT_FALSE(noDir);
    EXPECT_EQ(noDir.error().text().rfind("failed to create file: ", 0), 0u) << noDir.error().text();

    // A full disk: the partial file's name leads to /dev/full, where every write fails. That is
    // no passing failure, and what arrived stays.
    const std::string dest = dir + "/full.gguf";
    ASSERT_EQ(::symlink("/dev/full", (dest + ".part").c_str()), 0);
    server.clearRequests();
    auto full = app.provisioning.downloadFileWithProgress(server.url() + "/f", dest);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().text().rfind("failed to write: ", 0), 0u) << full.error().text();
    EXPECT_NE(full.error().text().find(std::strerror(ENOSPC)), std::string::npos) << full.error().text();
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_FALSE(pathExists(dest));
    struct stat st {};
    EXPECT_EQ(::lstat((dest + ".part").c_str(), &st), 0);

    FakeHttpServer* gone = new FakeHttpServer(FakeHttpServer::Scheme::Http);
    std::string url = gone->url() + "/f";
    delete gone;
    auto refused = soonGivesUp.provisioning.downloadFileWithProgress(url, dir + "/r.gguf");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text().rfind("failed to connect: ", 0), 0u) << refused.error().text();
    EXPECT_TRUE(hasLogStartingWith(rec, "Download of r.gguf failed (failed to connect: "));
}

// The free space is checked before anything is asked for: the remaining bytes plus 1 GiB. A
// reply that declares more than expected is checked again before its first byte is written.
TEST_F(Download, NotEnoughSpaceFailsBeforeAnyByteIsWritten) {
    const std::string url = server.url() + "/big.gguf";
    const std::string dest = dir + "/big.gguf", part = dest + ".part";
    std::vector<std::string> asked;
    struct Case {
        const char* name;
        int64_t partial;   // bytes of a partial file left with a record; 0: none
        int64_t expected;  // the probed size
        uint64_t free;
        std::string error;
        std::size_t gets;
    } cases[] = {
        {"nothing yet", 0, GiB, GiB * 3 / 2, "Not enough disk space for big.gguf: need 2.00 GB, 1.50 GB free", 0},
        {"three quarters there", GiB * 3 / 4, GiB, GiB, "Not enough disk space for big.gguf: need 1.25 GB, 1.00 GB free", 0},
        {"size known only from the reply", 0, 0, GiB, "Not enough disk space for big.gguf: need 4.00 GB, 1.00 GB free", 1},
    };
    server.route("/big.gguf", [](const FakeRequest&) { return FakeReply::stalled("", 3 * GiB); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        asked.clear();
        if (c.partial > 0) {
            UniqueFd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
            ASSERT_EQ(::ftruncate(fd.get(), c.partial), 0);  // sparse: no real disk space
            ASSERT_TRUE(writeDownloadRecord(part, {.url = url, .finalUrl = url, .length = GiB, .etag = "\"e\"",
                                                   .lastModified = ""}));
        }
        app.provisioning.setFreeSpaceQuery([&](const std::string& where) -> Result<uint64_t> {
            asked.push_back(where);
            return c.free;
        });
        auto st = app.provisioning.downloadFileWithProgress(url, dest, {.sha256 = "", .size = c.expected});
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), c.error);
        EXPECT_EQ(server.requestCount(), c.gets);
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked[0], dir);
        EXPECT_EQ(sizeOf(part), c.partial > 0 ? c.partial : -1) << "the partial file is kept as it was";
        EXPECT_EQ(pathExists(downloadRecordPath(part)), c.partial > 0);
        ::unlink(part.c_str());
        removeDownloadRecord(part);
    }
}

TEST_F(Download, StalledServerFailsAfterTheStallLimit) {
    Settings settings = Settings::fromEnvironment();
    settings.timings.downloadStallLimit = 1500ms;
    settings.timings.downloadRetryLimit = 0ms;  // the first failure is the last
    App app(settings);
    server.route("/f", [](const FakeRequest&) { return FakeReply::stalled(std::string(10'000, 's'), 1'000'000); });
    const std::string dest = dir + "/f.gguf";
    auto st = app.provisioning.downloadFileWithProgress(server.url() + "/f", dest);
    ASSERT_FALSE(st);
    // Normally in the body; on a starved machine the limit may already bite while connecting.
    const std::string& text = st.error().text();
    EXPECT_TRUE(text.starts_with("download interrupted: ") || text.starts_with("failed to connect: ")) << text;
    EXPECT_NE(text.find("no data received"), std::string::npos) << text;
    EXPECT_FALSE(pathExists(dest));
}

TEST_F(Download, CancelFromAnotherThreadKeepsThePartialFile) {
    const std::string content = patterned(1'000'000);
    server.route("/f", [&](const FakeRequest& r) {
        auto reply = FakeReply::file(r, content);
        reply.declaredLength = reply.body.size();
        reply.body.resize(30'000);
        reply.stallAfterBody = true;
        return reply;
    });
    const std::string dest = dir + "/f.gguf";
    Status result;
    std::thread worker([&] { result = app.provisioning.downloadFileWithProgress(server.url() + "/f", dest); });
    ASSERT_TRUE(testing::eventually([&] { return sizeOf(dest + ".part") == 30'000; }));

    app.provisioning.cancelDownload();
    worker.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text().rfind("download interrupted: ", 0), 0u) << result.error().text();
    EXPECT_TRUE(testing::readFile(dest + ".part") == content.substr(0, 30'000));
    EXPECT_TRUE(readDownloadRecord(dest + ".part").has_value());
    EXPECT_FALSE(pathExists(dest));
    EXPECT_EQ(registeredPart(), "");
    EXPECT_EQ(server.requestCount(), 1u) << "a cancelled download is not tried again";
    app.provisioning.cancelDownload();  // nothing registered: nothing happens
}

// Quit during the pause between two tries ends the download at once, not after the pause.
TEST_F(Download, QuitDuringAPauseBetweenTriesEndsAtOnceAndKeepsThePartialFile) {
    Settings settings = quickSettings();
    settings.timings.downloadRetryFirstPause = 60s;
    settings.timings.downloadRetryLimit = 10min;
    App app(settings);
    app.board.attach(&rec);
    const std::string content = patterned(200'000);
    server.route("/f", [&](const FakeRequest& r) { return cutAfter(FakeReply::file(r, content), 50'000); });
    const std::string dest = dir + "/f.gguf";
    Status result;
    std::thread worker([&] { result = app.provisioning.downloadFileWithProgress(server.url() + "/f", dest); });
    ASSERT_TRUE(rec.waitFor([](const testing::RecordedEvent& e) {
        return e.name == "app:log" && e.payload.get<std::string>().ends_with("trying again in 60 s");
    }));
    auto quit = std::chrono::steady_clock::now();
    app.shutdown(nullptr);
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - quit, 5s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "download cancelled");
    EXPECT_TRUE(testing::readFile(dest + ".part") == content.substr(0, 50'000));
    EXPECT_TRUE(readDownloadRecord(dest + ".part").has_value());
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(Download, SecondDownloadCancelsTheFirstAndRemovesItsPartialFile) {
    server.route("/first", [](const FakeRequest&) { return FakeReply::stalled(std::string(20'000, '1'), 1'000'000); });
    server.route("/second", [](const FakeRequest&) { return FakeReply::stalled(std::string(20'000, '2'), 1'000'000); });
    const std::string a = dir + "/a.gguf", b = dir + "/b.gguf";

    Status first, second;
    std::thread one([&] { first = app.provisioning.downloadFileWithProgress(server.url() + "/first", a); });
    ASSERT_TRUE(testing::eventually([&] { return pathExists(a + ".part") && !percents(rec).empty(); }));

    std::thread two([&] { second = app.provisioning.downloadFileWithProgress(server.url() + "/second", b); });
    one.join();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text().rfind("download interrupted: ", 0), 0u) << first.error().text();

    ASSERT_TRUE(testing::eventually([&] { return pathExists(b + ".part"); }));
    EXPECT_FALSE(pathExists(a + ".part")) << "only one model is fetched: the other partial file goes";
    EXPECT_EQ(registeredPart(), b + ".part");  // the first one's ending left it alone

    app.provisioning.cancelDownload();
    two.join();
    EXPECT_FALSE(second);
    EXPECT_TRUE(pathExists(b + ".part"));
}

TEST_F(Download, NothingStartsAfterShutdownBegan) {
    server.route("/f", [](const FakeRequest&) { return FakeReply::text(200, "data"); });
    app.shutdown(nullptr);
    auto st = app.provisioning.downloadFileWithProgress(server.url() + "/f", dir + "/f.gguf");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "download cancelled");
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(Download, CopyLoopForArchives) {
    const std::string content = patterned(100'000);
    server.route("/a.tar.gz", [&](const FakeRequest&) { return FakeReply::text(200, content); });
    server.route("/short", [&](const FakeRequest&) { return FakeReply::cutShort(content, 200'000); });

    for (int64_t total : {int64_t{100'000}, int64_t{0}}) {
        SCOPED_TRACE(total);
        rec.clear();
        auto res = http::open({.url = server.url() + "/a.tar.gz"});
        ASSERT_TRUE(res);
        const std::string path = dir + "/a.tar.gz";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(app.provisioning.downloadWithProgress(*res->body, fd, total));
        ::close(fd);
        EXPECT_EQ(testing::readFile(path), content);
        auto p = percents(rec);
        if (total > 0) {
            ASSERT_FALSE(p.empty());
            EXPECT_EQ(p.back(), 100.0);
        } else {
            EXPECT_TRUE(p.empty());
        }
    }

    auto cut = http::open({.url = server.url() + "/short"});
    ASSERT_TRUE(cut);
    int fd = ::open((dir + "/s").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    bool readFailed = false;
    EXPECT_FALSE(app.provisioning.downloadWithProgress(*cut->body, fd, cut->contentLength, &readFailed));
    EXPECT_TRUE(readFailed);
    ::close(fd);

    auto ok = http::open({.url = server.url() + "/a.tar.gz"});
    ASSERT_TRUE(ok);
    int readOnly = ::open((dir + "/s").c_str(), O_RDONLY);
    readFailed = false;
    auto bad = app.provisioning.downloadWithProgress(*ok->body, readOnly, 100'000, &readFailed);
    ::close(readOnly);
    ASSERT_FALSE(bad);
    EXPECT_FALSE(readFailed);
    EXPECT_NE(bad.error().text().find("write"), std::string::npos) << bad.error().text();
}

}  // namespace
}  // namespace tolvar

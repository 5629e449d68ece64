// The version gate against a stand-in publisher's server on loopback (HTTPS with the test CA):
// which answers block start-up, what a block leaves behind, and that a silent or endless server
// cannot hold start-up past the time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/orchestration/app.hpp"
#include "app/provisioning/data_dir.hpp"
#include "app/core/settings.hpp"
#include "fakes/http_server/fake_http_server.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using namespace tolvar::testing;
using namespace std::chrono_literals;

namespace {

// Compared word for word with both the stored verdict and the event's payload, so a change to the
// app's wording has to be made here too.
constexpr const char* kBlockedMessage =
    "A new version of the app is available. Please download the latest version to continue.";

class VersionGate : public ::testing::Test {
protected:
    void SetUp() override { trustTestCa(); }

    // Points the app's version server at the stand-in.
    ScopedEnv useServer() { return ScopedEnv("TOLVAR_VERSION_BASE_URL", server.url()); }

    void serveVersionFile(FakeReply reply) {
        // The handler holds its own copy of the reply, since it runs after this call has returned,
        // and it gives the same answer to every request.
        server.route("/tolvar.txt", [reply](const FakeRequest&) { return reply; });
    }

    FakeHttpServer server;
};

struct GateCase {
    const char* name;
    FakeReply reply;
    // True in just those cases whose minimum is above 1, the app's own version in these tests.
    bool blocks;
    std::optional<int64_t> minimum;  // what fetchMinRequiredVersion yields; nullopt: an error
    // Part of the expected error text; read only when minimum is nullopt.
    const char* errorContains = "";
};

// Test listings show the case by name, not as raw bytes.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class VersionFile : public VersionGate, public ::testing::WithParamInterface<GateCase> {};

// Checks each answer twice: first the number or error that the fetch yields, then what the gate
// makes of it. An error must never block, so a broken publisher's server cannot lock users out.
TEST_P(VersionFile, DecidesWhetherStartupGoesOn) {
    const GateCase& c = GetParam();
    serveVersionFile(c.reply);
    auto env = useServer();
    EventRecorder rec;
    App app;
    // Attaches the recorder directly, so the gate can send events without the rest of start-up
    // running.
    app.board.attach(&rec);

    auto minimum = fetchMinRequiredVersion(app.settings);
    if (c.minimum) {
        ASSERT_TRUE(minimum.has_value()) << minimum.error().text();
        EXPECT_EQ(*minimum, *c.minimum);
    } else {
        ASSERT_FALSE(minimum.has_value()) << "got " << *minimum;
        EXPECT_NE(minimum.error().text().find(c.errorContains), std::string::npos) << minimum.error().text();
    }

    ::testing::internal::CaptureStderr();
    bool blocked = runVersionGate(app.settings, app.board);
    // Taken before the next assertion, so a failing one cannot leave stderr captured.
    std::string stderrText = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(blocked, c.blocks);
    // The verdict can also be asked for later, apart from the event, and has to agree with it.
    UpdateCheckResult verdict = app.GetUpdateRequired();
    EXPECT_EQ(verdict.NeedUpdate, c.blocks);
    EXPECT_EQ(verdict.Message, c.blocks ? kBlockedMessage : "");
    EXPECT_TRUE(rec.named("app:log").empty()) << "the gate writes nothing to the application log";
    EXPECT_EQ(app.GetLatestLog(), "");
    if (c.blocks) {
        auto events = rec.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "app:updateRequired");
        EXPECT_EQ(events[0].payload, kBlockedMessage);
        // Reads c.minimum without a check, so a case that blocks must name one. The case with 12
        // expects "min=12 app=1".
        EXPECT_NE(stderrText.find("Update required: min=" + std::to_string(*c.minimum) + " app=1\n"),
                  std::string::npos)
            << stderrText;
    } else {
        EXPECT_TRUE(rec.events().empty());
        EXPECT_EQ(stderrText, "") << "a failed or passing check is not reported";
    }
    EXPECT_EQ(server.requests().at(0).method, "GET");
}

// Sends the body in pieces. Judging the first line before it is complete could turn 12 into 1,
// which would not block.
FakeReply chunkedLines(std::string body) { return FakeReply::chunked(std::move(body), 1); }

// Only the first line counts, with blanks and a sign allowed. The 30-digit number does not fit in
// 64 bits and is an error, not a very high minimum. The 404, 503 and cut-short replies carry a "2"
// that would block in a complete 200 reply, so they show that the number is not used when the
// transfer failed.
INSTANTIATE_TEST_SUITE_P(
    Answers, VersionFile,
    ::testing::Values(
        GateCase{"TwoBlocks", FakeReply::text(200, "2\n"), true, 2},
        GateCase{"OneWithBlanksAndCrLfGoesOn", FakeReply::text(200, " 1 \r\n"), false, 1},
        GateCase{"PlusTwoBlocks", FakeReply::text(200, "+2"), true, 2},
        GateCase{"NegativeGoesOn", FakeReply::text(200, "-5"), false, -5},
        GateCase{"ZeroGoesOn", FakeReply::text(200, "0"), false, 0},
        GateCase{"FurtherLinesIgnored", FakeReply::text(200, "3\n<html>\n1\n"), true, 3},
        GateCase{"FirstLineSplitAcrossPieces", chunkedLines("12\r\nrest"), true, 12},
        GateCase{"EmptyFirstLineGoesOn", FakeReply::text(200, "\n9\n"), false, std::nullopt, "empty body"},
        GateCase{"EmptyBodyGoesOn", FakeReply::text(200, ""), false, std::nullopt, "empty body"},
        GateCase{"NotANumberGoesOn", FakeReply::text(200, "<!doctype html>"), false, std::nullopt, "invalid syntax"},
        GateCase{"HugeNumberGoesOn", FakeReply::text(200, "123456789012345678901234567890"), false, std::nullopt,
                 "out of range"},
        GateCase{"NotFoundGoesOn", FakeReply::text(404, "2\n"), false, std::nullopt, "status 404"},
        GateCase{"ServerErrorGoesOn", FakeReply::text(503, "2\n"), false, std::nullopt, "status 503"},
        GateCase{"CutShortBodyGoesOn", FakeReply::cutShort("2\n", 100), false, std::nullopt, ""}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

// The whole of start-up: a block stops it right after the gate, a pass lets it go on.
TEST_F(VersionGate, ABlockStopsStartupAndStartsNothing) {
    serveVersionFile(FakeReply::text(200, "2\n"));
    auto env = useServer();
    TempHome home;
    EventRecorder rec;
    auto owned = std::make_unique<App>();  // a blocked start-up leaves no task behind
    App* app = owned.get();
    // Made after TempHome, so the partial download lies under the temporary home.
    std::string part = getModelsDir() + "/half.gguf.part";
    writeFile(part, "x");

    ::testing::internal::CaptureStderr();
    app->startup(&rec);
    std::string stderrText = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(rec.dropHandler()) << "the drop handler stays registered while blocked";
    ASSERT_EQ(rec.named("app:updateRequired").size(), 1u);
    EXPECT_TRUE(rec.logs().empty()) << "no \"App starting...\" and nothing else";
    EXPECT_TRUE(pathExists(part)) << "partial downloads are left alone";
    // Still the initial status: nothing after the gate has run to change it.
    EXPECT_EQ(app->GetStatus(), "initializing");
    EXPECT_TRUE(app->GetUpdateRequired().NeedUpdate);
    EXPECT_NE(stderrText.find("Update required: min=2 app=1"), std::string::npos) << stderrText;
    EXPECT_EQ(stderrText.find("App starting..."), std::string::npos) << stderrText;
    // Together with the check above, this makes the update notice the only event of the whole
    // start-up.
    EXPECT_EQ(rec.events().size(), 1u);
    EXPECT_EQ(app->server.llamaCmd(), nullptr);
    EXPECT_EQ(app->tunnel.tunnelCmd(), nullptr);
    EXPECT_FALSE(app->gateway.running());
    app->shutdown(&rec);
}

TEST_F(VersionGate, APassingCheckLetsStartupGoOn) {
    serveVersionFile(FakeReply::text(200, "1\n"));
    auto env = useServer();
    // Nothing reachable for the pipeline's downloads: it ends quickly with an error.
    ScopedEnv releases("TOLVAR_RELEASES_BASE_URL", "http://127.0.0.1:" + std::to_string(freePort()));
    // Each address gets a port that was free a moment ago, so connections are refused at once
    // instead of reaching a real service.
    ScopedEnv api("TOLVAR_RELEASES_API_URL", "http://127.0.0.1:" + std::to_string(freePort()));
    ScopedEnv hub("TOLVAR_HUB_BASE_URL", "http://127.0.0.1:" + std::to_string(freePort()));
    TempHome home;
    EventRecorder rec;
    // Read after the variables above are set; the changes below then apply to this App alone.
    Settings settings = Settings::fromEnvironment();
    settings.gatewayPort = freePort();
    settings.llamaPort = freePort();
    settings.timings.downloadRetryLimit = 0ms;  // a closed port is tried once
    auto owned = std::make_unique<App>(settings);
    App* app = owned.get();

    app->startup(&rec);

    // The counterpart of the blocked test, which expects this line to be absent.
    ASSERT_TRUE(rec.waitForLog("App starting..."));
    EXPECT_TRUE(rec.named("app:updateRequired").empty());
    EXPECT_FALSE(app->GetUpdateRequired().NeedUpdate);
    // With nothing to download from, the pipeline ends in its error; waiting for it keeps the
    // pipeline from reading the environment while the test restores it.
    EXPECT_TRUE(eventually([&] {
        auto statuses = rec.statuses();
        // Only the latest status counts, and the list may still be empty on early polls, when
        // back() would be undefined.
        return !statuses.empty() && statuses.back() == "error";
    }));
    app->shutdown(&rec);
}

// A server that never answers, or whose body never ends, holds the gate only until the limit;
// then start-up goes on as if the check had passed.
struct StallCase {
    const char* name;
    FakeReply reply;
};

// Test listings show the case by name, not as raw bytes.
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class SlowServer : public VersionGate, public ::testing::WithParamInterface<StallCase> {};

// Runs the fetch under a shortened limit and times it, then lets the gate meet the same server and
// expects neither a block nor an event.
TEST_P(SlowServer, IsCutOffAtTheTimeLimit) {
    serveVersionFile(GetParam().reply);
    auto env = useServer();
    EventRecorder rec;
    Settings settings = Settings::fromEnvironment();
    settings.timings.versionFetchLimit = 600ms;
    App app(settings);
    app.board.attach(&rec);

    auto started = std::chrono::steady_clock::now();
    auto minimum = fetchMinRequiredVersion(app.settings);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(minimum.has_value());
    // The lower bound, a little under the 600 ms limit, shows that the fetch really waited and did
    // not fail early for another reason. The upper bound is wide so that a slow machine does not
    // fail the test.
    EXPECT_GE(took, 500ms) << "ended before the limit: " << (minimum ? "" : minimum.error().text());
    EXPECT_LT(took, 15s) << "the limit did not hold";

    EXPECT_FALSE(runVersionGate(app.settings, app.board));
    EXPECT_TRUE(rec.events().empty());
    EXPECT_FALSE(app.GetUpdateRequired().NeedUpdate);
}

// Starts with a complete first line that would block if it were used. The fetch must still end in
// an error, because the body never finishes.
FakeReply endlessAfterTwo() {
    FakeReply reply = FakeReply::endlessBody();
    reply.body = "2\n" + std::string(16 * 1024, 'x');
    return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SlowServer,
    ::testing::Values(StallCase{"NeverAnswers", FakeReply::never()},
                      StallCase{"StallsAfterTheFirstLine", FakeReply::stalled("2\n", std::nullopt)},
                      StallCase{"EndlessBody", endlessAfterTwo()}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// Nothing listens on the port, so the fetch fails on connecting; that counts as a failed check and
// does not block.
TEST(VersionGateOffline, AnUnreachableServerLetsStartupGoOn) {
    ScopedEnv env("TOLVAR_VERSION_BASE_URL", "http://127.0.0.1:" + std::to_string(freePort()));
    EventRecorder rec;
    App app;
    app.board.attach(&rec);
    EXPECT_FALSE(fetchMinRequiredVersion(app.settings).has_value());
    EXPECT_FALSE(runVersionGate(app.settings, app.board));
    EXPECT_TRUE(rec.events().empty());
}

TEST(VersionGateOffline, ABlockWithoutShellStillRecordsTheVerdict) {
    // This test does not use the fixture, so it has to trust the test CA itself before the HTTPS
    // request.
    trustTestCa();
    FakeHttpServer server;
    server.route("/tolvar.txt", [](const FakeRequest&) { return FakeReply::text(200, "5"); });
    ScopedEnv env("TOLVAR_VERSION_BASE_URL", server.url() + "/");  // a trailing slash is tolerated
    App app;  // no ctx: no event can go out
    EXPECT_TRUE(runVersionGate(app.settings, app.board));
    EXPECT_EQ(app.GetUpdateRequired().Message, kBlockedMessage);
    // The base address ends in a slash, yet the path must not become "//tolvar.txt".
    EXPECT_EQ(server.requests().at(0).path, "/tolvar.txt");
}

}  // namespace

// The real app under Xvfb keeps a Linux host awake while it works for the phone: it takes a sleep
// inhibitor from logind (the stand-in, on a private system bus), holds its descriptor while it
// serves, closes it where nothing more happens by itself and at quit. Without logind or without
// a bus at all it says once that the machine may sleep, and serves all the same.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "app_runner.hpp"
#include "devtools.hpp"
#include "fakes/http_server/fake_http_server.hpp"
#include "private_bus.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using namespace tolvar::testing;
using namespace tolvar::shelltest;
using namespace std::chrono_literals;

namespace {

const std::string kArguments = "sleep:idle|Tolvar|Serving a chat model to your phone|block";
const std::string kMaySleep = "The machine may go to sleep while it serves";

// The logind stand-in on the bus that DBUS_SYSTEM_BUS_ADDRESS names, recording into `record`;
// with `holdFile`, its answers wait until that file exists. Under the leash, like the bus.
class FakeLogind {
public:
    FakeLogind(const std::string& record, const std::string& holdFile) : record_(record) {
        SpawnOptions options{.program = FAKE_LOGIND, .args = {record}, .inheritStderr = true, .leashed = true};
        if (!holdFile.empty()) options.args.push_back(holdFile);
        if (auto child = ChildProcess::spawn(std::move(options))) child_ = *child;
    }
    ~FakeLogind() {
        if (!child_) return;
        child_->kill();
        (void)child_->wait();
    }
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    // It owns org.freedesktop.login1.
    bool ready() const {
        return child_ && eventually([&] { return pathExists(record_) && readFile(record_).starts_with("ready\n"); }, 30s);
    }

private:
    std::string record_;
    std::shared_ptr<ChildProcess> child_;
};

class AppOnABus : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(home.dataDir() + "/models");
        writeFile(home.dataDir() + "/models/gemma-3n-E4B-it-Q4_K_M.gguf", "GGUF stand-in model");
        bin.link("cloudflared", FAKE_CLOUDFLARED);
        trustTestCa();
        versionServer.route("/tolvar.txt", [this](const FakeRequest&) { return FakeReply::text(200, minVersion); });
        const std::string closed = "http://127.0.0.1:" + std::to_string(freePort());
        devtoolsPort = freePort();
        logPath = home.path() + "/stderr.log";
        for (auto [name, value] : std::initializer_list<std::pair<const char*, std::string>>{
                 {"TOLVAR_VERSION_BASE_URL", versionServer.url()},
                 {"TOLVAR_HUB_BASE_URL", closed},
                 // No release there (404, a final answer): a first run without a server ends in
                 // "error" at once, where a closed port would be tried again for half an hour.
                 {"TOLVAR_RELEASES_BASE_URL", versionServer.url()},
                 {"TOLVAR_RELEASES_API_URL", versionServer.url()},
                 {"TOLVAR_CPU_BUILD", "1"},
                 {"TOLVAR_TUNNEL_DOMAIN", "localhost"},
                 {"FAKE_CLOUDFLARED_LABEL", "inhibitor-check"},
                 {"FAKE_LLAMA_LOAD_MS", "0"},
                 {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(devtoolsPort)},
             })
            env.push_back(std::make_unique<ScopedEnv>(name, value));
    }

    void TearDown() override {
        if (app) quit();
    }

    void launch() {
        auto child = startTolvar(logPath);
        ASSERT_TRUE(child) << child.error().text();
        app = *child;
    }
    void quit() {
        ::kill(app->pid(), SIGTERM);
        Status ended = endsWithin(app, 60s);
        EXPECT_TRUE(ended.has_value()) << ended.error().text() << "\n" << log();
        app.reset();
    }
    std::string log() const { return pathExists(logPath) ? readFile(logPath) : ""; }
    // The overall status word, asked of the app through the page's bridge (the answer of the
    // previous ask: the call is asynchronous).
    std::optional<std::string> status() {
        auto word = evaluateInPage(devtoolsPort, "(tolvar.call('GetStatus').then(s => { window.statusSeen = s; }), "
                                                 "window.statusSeen ?? null)");
        if (!word || !word->is_string()) return {};
        return word->get<std::string>();
    }
    bool reaches(const std::string& word) {
        return eventually([&] { return status() == word; }, 120s);
    }

    TempHome home;
    PathDir bin;
    FakeHttpServer versionServer{FakeHttpServer::Scheme::Https};
    std::string minVersion = "1";
    std::vector<std::unique_ptr<ScopedEnv>> env;
    int devtoolsPort = 0;
    std::string logPath;
    std::shared_ptr<ChildProcess> app;
};

// ---- with logind ------------------------------------------------------------------------------

struct LifeCase {
    const char* name;
    const char* minVersion;  // "2": the update screen
    bool server;             // a llama-server on PATH; without one the first run ends in "error"
    bool lateAnswer;         // logind answers only once the app has stopped wanting the lock
    const char* until;       // the status word reached, or "update" for the update screen
    bool letGoBeforeQuit;
};

void PrintTo(const LifeCase& c, std::ostream* os) { *os << c.name; }

class InhibitorLife : public AppOnABus, public ::testing::WithParamInterface<LifeCase> {};

// What the stand-in recorded after its "ready": one line per event.
std::vector<std::string> recorded(const std::string& record) {
    std::vector<std::string> lines;
    std::istringstream in(pathExists(record) ? readFile(record) : "");
    for (std::string line; std::getline(in, line);)
        if (line != "ready") lines.push_back(line);
    return lines;
}

// Whether the process holds a descriptor of the pipe named `name` ("pipe:[INODE]").
bool holdsPipe(pid_t pid, const std::string& name) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(fd.path(), unreadable).string() == name) return true;
    }
    return false;
}

TEST_P(InhibitorLife, HeldWhileTheAppWorksAndClosedWhereNothingMoreHappensByItselfAndAtQuit) {
    const LifeCase& c = GetParam();
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    const std::string record = home.path() + "/logind-record", hold = home.path() + "/logind-answer";
    FakeLogind logind(record, c.lateAnswer ? hold : "");
    ASSERT_TRUE(logind.ready()) << "the logind stand-in did not take its name";
    minVersion = c.minVersion;
    if (c.server) bin.link("llama-server", FAKE_LLAMA_SERVER);

    launch();
    if (std::string(c.until) == "update") {
        ASSERT_TRUE(eventually([&] { return log().find("Update required: min=2") != std::string::npos; }, 90s)) << log();
    } else {
        ASSERT_TRUE(reaches(c.until)) << "never " << c.until << "\n" << log();
    }
    if (c.lateAnswer) writeFile(hold, "");

    // One call with logind's four arguments; the lock is the pipe whose inode it names.
    ASSERT_TRUE(eventually([&] { return !recorded(record).empty(); }, 30s)) << "logind was never asked\n" << log();
    static const std::regex inhibit(R"(inhibit 1 (pipe:\[\d+\]) (.*))");
    std::smatch call;
    const std::string first = recorded(record).front();
    ASSERT_TRUE(std::regex_match(first, call, inhibit)) << first;
    EXPECT_EQ(call[2], kArguments);
    const std::string lock = call[1];

    if (c.letGoBeforeQuit) {
        EXPECT_TRUE(eventually([&] { return recorded(record).size() == 2; }, 30s)) << "still held\n" << log();
        EXPECT_EQ(recorded(record), (std::vector<std::string>{first, "release 1"}));
        EXPECT_FALSE(holdsPipe(app->pid(), lock));
        EXPECT_EQ(::kill(app->pid(), 0), 0) << "the app ended instead";
    } else {
        EXPECT_TRUE(eventually([&] { return holdsPipe(app->pid(), lock); }, 30s)) << "the app does not hold the lock";
        EXPECT_EQ(recorded(record), std::vector<std::string>{first}) << "let go while " << c.until;
    }

    quit();
    EXPECT_TRUE(eventually([&] { return recorded(record).size() == 2; }, 10s)) << "not let go at quit";
    EXPECT_EQ(recorded(record), (std::vector<std::string>{first, "release 1"}));
    EXPECT_EQ(log().find(kMaySleep), std::string::npos) << log();
}

const LifeCase kLives[] = {
    {"ServingThenQuit", "1", true, false, "connected", false},
    {"AnErrorEndsTheFirstRun", "1", false, false, "error", true},
    {"TheUpdateScreen", "2", true, false, "update", true},
    {"TheUpdateScreenBeforeLogindAnswers", "2", true, true, "update", true},
};
INSTANTIATE_TEST_SUITE_P(Cases, InhibitorLife, ::testing::ValuesIn(kLives),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- without logind ---------------------------------------------------------------------------

class WithoutLogind : public AppOnABus, public ::testing::WithParamInterface<bool> {};

TEST_P(WithoutLogind, OneLineSaysTheMachineMaySleepAndTheAppServes) {
    const bool anyBus = GetParam();
    std::optional<PrivateBus> bus;
    if (anyBus) {
        bus.emplace();
        ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
    }
    ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", anyBus ? bus->address() : "unix:path=" + home.path() + "/no-bus");
    bin.link("llama-server", FAKE_LLAMA_SERVER);

    launch();
    ASSERT_TRUE(reaches("connected")) << log();
    // Said once, through the app's log (its file as well), however many statuses came.
    const std::string all = log();
    const auto at = all.find(kMaySleep);
    ASSERT_NE(at, std::string::npos) << all;
    EXPECT_EQ(all.find(kMaySleep, at + 1), std::string::npos) << all;
    const std::string file = home.path() + "/.local/state/Tolvar/Tolvar.log";
    EXPECT_TRUE(pathExists(file) && readFile(file).find(kMaySleep) != std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, WithoutLogind, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ABusWithoutLogind" : "NoBusAtAll"; });

}  // namespace

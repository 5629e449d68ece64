// Stops that come while a child is still starting. Each supervisor's start, the first one or a
// restart after a crash, is stopped at each step of the start, by a stop, by the supervisor's
// shutdown or (the server) by a dropped-model swap; the child is gone every time. The stand-ins
// hold where a step leaves them: the tunnel client mute, the server still loading, or either
// one running after its first line.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/provisioning/data_dir.hpp"
#include "support/child_process.hpp"
#include "support/unique_fd.hpp"
#include "app_harness.hpp"

using namespace tolvar;
using namespace tolvar::testing;
using namespace std::chrono_literals;

namespace {

enum class Step {
    Spawning,     // the start has begun ("starting" said); the child may not exist yet
    PidReported,  // the leash has reported the pid: the spawn has recorded the child in the records
                  // folder, and the supervisor may not have it on record yet
    FirstLine,    // the first line that matters was seen: the client's URL, the server's listening
};
enum class Origin { Start, Restart };
enum class Ending { Stop, Shutdown, Swap };

const char* name(Step s) {
    switch (s) {
        case Step::Spawning: return "spawning";
        case Step::PidReported: return "pid reported";
        case Step::FirstLine: return "first line seen";
    }
    return "";
}
const char* name(Origin o) { return o == Origin::Start ? "first start" : "restart after a crash"; }

struct Case {
    Origin origin;
    Step step;
};

std::vector<Case> everyCase() {
    std::vector<Case> all;
    for (Origin o : {Origin::Start, Origin::Restart}) {
        for (Step s : {Step::Spawning, Step::PidReported, Step::FirstLine}) all.push_back({o, s});
    }
    return all;
}

// The processes below this one, zombies included: a child not yet reaped is still ours.
std::set<pid_t> descendants() {
    std::set<pid_t> out;
#ifdef __linux__
    std::map<pid_t, pid_t> parentOf;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
            if (pid <= 0) continue;
            // Read with plain calls: a process that ends meanwhile fails the read (ESRCH), which
            // the standard streams may report by throwing.
            const std::string path = "/proc/" + std::string(entry->d_name) + "/stat";
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            char buf[1024];
            const ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf) : -1;
            if (n <= 0) continue;
            const std::string stat(buf, static_cast<std::size_t>(n));
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;  // gone meanwhile
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            long parent = 0;
            rest >> state >> parent;
            parentOf[pid] = static_cast<pid_t>(parent);
        }
        ::closedir(proc);
    }
    const pid_t self = ::getpid();
    for (const auto& [pid, parent] : parentOf) {
        // Bounded: a chain of parents cannot be longer than the table.
        pid_t up = parent;
        for (std::size_t hops = 0; up > 1 && up != self && hops < parentOf.size(); ++hops) {
            auto it = parentOf.find(up);
            up = it == parentOf.end() ? 0 : it->second;
        }
        if (up == self) out.insert(pid);
    }
#endif
    return out;
}

bool ours(pid_t pid) { return descendants().count(pid) != 0; }

// The pid alone cannot tell: beside other suites another program may hold it by the time we look.
#ifdef __linux__
#define SKIP_WITHOUT_PROC()
#else
#define SKIP_WITHOUT_PROC() GTEST_SKIP() << "finds the processes below this one in /proc"
#endif

// The children the spawns have recorded in the records folder and not yet forgotten.
std::set<pid_t> recordedChildren() {
    std::set<pid_t> out;
    const std::string prefix = std::to_string(::getpid()) + "-";
    if (DIR* dir = ::opendir(getChildRecordsDir().c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string file = entry->d_name;
            if (file.rfind(prefix, 0) == 0) out.insert(static_cast<pid_t>(std::atol(file.c_str() + prefix.size())));
        }
        ::closedir(dir);
    }
    return out;
}

// The `nth` event `name` whose status is `word` has been sent.
bool waitNth(const AppHarness& h, const std::string& event, const std::string& word, int nth) {
    return eventually(
        [&] {
            int seen = 0;
            for (const auto& e : h.rec->named(event)) seen += e.payload.value("status", "") == word;
            return seen >= nth;
        },
        30s);
}

// One case: a harness whose stand-in holds where `c.step` leaves it, a start (on a thread of the
// test, or the supervisor's own restart), and a wait until the start has reached the step.
// `start` starts, `child` names the running child, `said` waits for the nth occurrence of the
// step's event.
class Rig {
public:
    Rig(Case c, bool tunnel)
        : c_(c), tunnel_(tunnel), h_([&](Settings& s) {
              s.tunnelRestart.enabled = s.serverRestart.enabled = c.origin == Origin::Restart;
              s.tunnelRestart.firstPause = s.serverRestart.firstPause = 50ms;
          }),
          before_(descendants()) {
        const bool holding = c.step != Step::FirstLine;
        if (tunnel) {
            h_.client(holding ? Knobs{{"MODE", "mute"}} : Knobs{});
        } else {
            h_.llamaServer(holding ? Knobs{{"LOAD_MS", "60000"}} : Knobs{});
            h_.app->server.setModelPath(h_.model("first.gguf"));
        }
    }
    ~Rig() {
        if (starter_.joinable()) starter_.join();
    }

    AppHarness& h() { return h_; }

    // Starts, and returns once the start under way has reached the case's step.
    void startAndReachStep() {
        int nth = 1;
        if (c_.origin == Origin::Restart) {
            // The first child runs; killed from outside, it is started again after a short pause.
            start();
            const auto first = tunnel_ ? h_.app->tunnel.tunnelCmd() : h_.app->server.llamaCmd();
            ASSERT_TRUE(first);
            firstChild_ = first->pid();
            if (c_.step == Step::FirstLine) {
                ASSERT_TRUE(said(1));
            }
            ASSERT_EQ(::kill(firstChild_, SIGKILL), 0);
            nth = 2;
        } else {
            starter_ = std::thread([this] { start(); });
        }
        switch (c_.step) {
            case Step::Spawning:
                ASSERT_TRUE(waitNth(h_, tunnel_ ? "tunnel:status" : "llama:status", "starting", nth));
                break;
            case Step::PidReported:
                ASSERT_TRUE(eventually([&] {
                    auto recorded = recordedChildren();
                    recorded.erase(firstChild_);
                    return !recorded.empty();
                }));
                break;
            case Step::FirstLine:
                ASSERT_TRUE(said(nth));
                break;
        }
    }

    // The starts made so far (each says "starting" as it takes its number).
    int starts() const {
        int n = 0;
        for (const auto& e : h_.rec->named(tunnel_ ? "tunnel:status" : "llama:status")) {
            n += e.payload.value("status", "") == "starting";
        }
        return n;
    }

    // The supervisor under test's stop, and its shutdown.
    void stop() {
        if (tunnel_) {
            h_.app->tunnel.stopTunnel();
        } else {
            h_.app->server.stopLlamaServer();
        }
    }
    void shutdown() {
        if (tunnel_) {
            h_.app->tunnel.shutdown();
        } else {
            h_.app->server.shutdown();
        }
    }

    // Waits for the start on the test's thread (a restart's is the supervisor's own).
    void joinStart() {
        if (starter_.joinable()) starter_.join();
    }

    // Processes of ours that were not there before the case, zombies included.
    std::set<pid_t> left() const {
        std::set<pid_t> now = descendants();
        for (pid_t p : before_) now.erase(p);
        return now;
    }

private:
    void start() {
        if (tunnel_) {
            h_.app->tunnel.startTunnel();
        } else {
            h_.app->server.startLlamaServer();
        }
    }
    bool said(int nth) {
        return tunnel_ ? waitNth(h_, "tunnel:status", "warming_up", nth) : waitNth(h_, "llama:status", "running", nth);
    }

    Case c_;
    bool tunnel_;
    AppHarness h_;
    std::set<pid_t> before_;
    pid_t firstChild_ = 0;
    std::thread starter_;
};

std::string describe(const Case& c) { return std::string(name(c.origin)) + ", stopped at: " + name(c.step); }

}  // namespace

// A stop does not wait for the child, but nothing it stopped may run on: the start under way ends
// its own child, a child on record is killed, and no start follows.
TEST(StartStop, AStopAtAnyStepOfAStartLeavesNoChild) {
    SKIP_WITHOUT_PROC();
    for (bool tunnel : {true, false}) {
        for (const Case& c : everyCase()) {
            SCOPED_TRACE(std::string(tunnel ? "tunnel client, " : "model server, ") + describe(c));
            Rig rig(c, tunnel);
            rig.startAndReachStep();
            if (::testing::Test::HasFatalFailure()) return;
            rig.stop();
            rig.joinStart();
            EXPECT_TRUE(eventually([&] { return rig.left().empty(); })) << ::testing::PrintToString(rig.left());
            EXPECT_EQ(tunnel ? rig.h().app->GetStatus() : rig.h().app->board.llamaStatus(), "stopped");
            // A restart's start runs on the supervisor's thread, which only its shutdown waits
            // for. Had the stopped start left its child, nothing since would have ended it: it was
            // never on record.
            rig.shutdown();
            EXPECT_TRUE(rig.left().empty()) << ::testing::PrintToString(rig.left());
            EXPECT_EQ(rig.starts(), c.origin == Origin::Restart ? 2 : 1) << "no start follows a stop";
        }
    }
}

// Once the supervisor's shutdown returns, nothing it started or was starting runs, whichever
// thread was starting it: no waiting afterwards.
TEST(StartStop, ShutdownAtAnyStepOfAStartReturnsWithTheChildGone) {
    SKIP_WITHOUT_PROC();
    for (bool tunnel : {true, false}) {
        for (const Case& c : everyCase()) {
            SCOPED_TRACE(std::string(tunnel ? "tunnel client, " : "model server, ") + describe(c));
            Rig rig(c, tunnel);
            rig.startAndReachStep();
            if (::testing::Test::HasFatalFailure()) return;
            rig.shutdown();
            EXPECT_TRUE(rig.left().empty()) << ::testing::PrintToString(rig.left());
            rig.joinStart();
        }
    }
}

// A dropped model replaces a server that is still starting: the swap ends it and waits until it
// is gone before the new one starts, so one server runs afterwards, the new one.
TEST(StartStop, ASwapAtAnyStepOfAServersStartLeavesOnlyTheNewServer) {
    SKIP_WITHOUT_PROC();
    for (const Case& c : everyCase()) {
        SCOPED_TRACE(describe(c));
        Rig rig(c, false);
        rig.startAndReachStep();
        if (::testing::Test::HasFatalFailure()) return;
        auto& server = rig.h().app->server;
        const std::string dropped = rig.h().model("dropped.gguf");
        const uint64_t ticket = server.takeSwapTicket();
        ASSERT_TRUE(server.acceptSwap(ticket));
        ASSERT_EQ(server.restartWith(dropped, ticket), ModelServer::SwapOutcome::Started);
        rig.joinStart();

        // The new server notes its start itself, a moment after the swap has started it.
        std::vector<std::pair<int, std::string>> starts;
        ASSERT_TRUE(eventually([&] {
            starts = rig.h().llamaStarts();
            return !starts.empty() && starts.back().second.find("-m " + dropped + " ") != std::string::npos;
        }));
        const pid_t newest = starts.back().first;
        auto current = server.llamaCmd();
        ASSERT_TRUE(current);
        EXPECT_EQ(current->pid(), newest);
        for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
            EXPECT_FALSE(ours(starts[i].first)) << "an older server still runs: " << starts[i].second;
        }
        // The new server and its leash, nothing else.
        EXPECT_EQ(rig.left().size(), 2u) << ::testing::PrintToString(rig.left());
        EXPECT_TRUE(ours(newest));
    }
}

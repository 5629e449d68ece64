// Waiting for a child that is stopped: the wait must go on until the child ends, and kill() must
// still reach it meanwhile (macOS reports stops to a wait for exits only). Waiting for a child
// that will not die: the wait after a kill gives up once the kill's patience has run out, and
// the reaper takes the child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>

#include "support/child_process.hpp"
#include "support/child_reaper.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using namespace std::chrono_literals;

namespace {

TEST(ChildWait, AStoppedChildIsWaitedForUntilItEnds) {
    struct Case {
        const char* what;
        bool killWhileStopped;  // otherwise it is continued and exits by itself
        const char* expected;
    };
    const Case cases[] = {
        {"killed while stopped (shutdown)", true, "signal: killed"},
        {"continued, then exits", false, "exit status 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The child stops itself, so it is stopped before anyone waits.
        auto child = ChildProcess::spawn({.program = "/bin/sh", .args = {"-c", "kill -STOP $$; exit 3"}});
        ASSERT_TRUE(child) << child.error().text();
        const pid_t pid = (*child)->pid();
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT), 0);

        auto waited = std::async(std::launch::async, [&] { return (*child)->wait(); });
        EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout) << "wait returned for a stopped child";
        // A wait that took the stop for an end is now reaping under the child's lock, so kill()
        // blocks too: both run on threads of their own, and a raw SIGKILL unsticks them on failure.
        auto ended = std::async(std::launch::async, [&] {
            if (c.killWhileStopped) {
                (*child)->kill();
            } else {
                ::kill(pid, SIGCONT);
            }
        });
        const bool done = ended.wait_for(10s) == std::future_status::ready &&
                          waited.wait_for(10s) == std::future_status::ready;
        if (!done) ::kill(pid, SIGKILL);
        ASSERT_TRUE(done) << "the wait or the kill hung on a stopped child";

        Status result = waited.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.expected);
        EXPECT_TRUE((*child)->exited());
    }
}

// A process stuck in the kernel takes no signal and its wait never returns; that cannot be made
// on demand, so the test seam hides the child's end from every wait. A waiter already blocked
// when the kill comes wakes for it and gives up after the patience; so does one that starts
// after. Once the end can be seen, the reaper reaps the child.
TEST(ChildWait, AKilledChildThatWillNotEndIsGivenUpAndReapedLater) {
    hideChildEndsForTesting([](const std::string& program) { return program == "/bin/sleep"; });
    for (bool leashed : {false, true}) {
        SCOPED_TRACE(leashed ? "leashed" : "plain");
        auto child = ChildProcess::spawn({.program = "/bin/sleep", .args = {"1000"}, .leashed = leashed});
        ASSERT_TRUE(child) << child.error().text();
        EXPECT_FALSE((*child)->waitFor(100ms).has_value());

        auto waited = std::async(std::launch::async, [&] { return (*child)->waitUnlessStuck(); });
        EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout) << "gave up on a child nobody killed";
        (*child)->kill(200ms);
        ASSERT_EQ(waited.wait_for(30s), std::future_status::ready) << "the waiter did not give up after the kill";
        EXPECT_FALSE(waited.get().has_value());
        EXPECT_FALSE((*child)->waitUnlessStuck().has_value());
        EXPECT_TRUE((*child)->stuck());
        EXPECT_FALSE((*child)->exited());
        leaveToReaper(*child);
    }
    EXPECT_GE(childrenWithReaper(), 2u);
    hideChildEndsForTesting(nullptr);
    EXPECT_TRUE(tolvar::testing::eventually([] { return childrenWithReaper() == 0; }));
}

}  // namespace

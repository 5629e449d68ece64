// The runs of a supervised child, with real children: only the newest run speaks; a start that a
// stop, a newer start or shutdown overtook while it was spawning ends its own child; the pause
// before a restart ends at a stop; shutdown returns only once the starts under way have ended;
// every end is logged.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/child_reaper.hpp"
#include "support/child_runs.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using namespace std::chrono_literals;

namespace {

// What a supervisor brings: its lock, its condition variable, its log.
struct Owner {
    std::mutex mu;
    std::condition_variable changed;
    std::mutex logMu;
    std::vector<std::string> lines;
    ChildRuns runs{mu, changed, "sleep", [this](const std::string& line) {
                       std::lock_guard lock(logMu);
                       lines.push_back(line);
                   }};

    std::vector<std::string> logged() {
        std::lock_guard lock(logMu);
        return lines;
    }
    ChildRuns::Start begin() {
        std::lock_guard lock(mu);
        EXPECT_TRUE(runs.mayStart(std::nullopt));
        return runs.begin();
    }
    uint64_t stop() {
        uint64_t number;
        {
            std::lock_guard lock(mu);
            number = runs.stop();
        }
        changed.notify_all();
        return number;
    }
    std::vector<std::shared_ptr<ChildProcess>> close() {
        std::vector<std::shared_ptr<ChildProcess>> unreaped;
        {
            std::lock_guard lock(mu);
            unreaped = runs.close();
        }
        changed.notify_all();
        return unreaped;
    }
    bool record(uint64_t number, const std::shared_ptr<ChildProcess>& child) {
        std::lock_guard lock(mu);
        return runs.recordSpawned(number, child);
    }
};

std::shared_ptr<ChildProcess> sleeper() {
    auto child = ChildProcess::spawn({.program = "/bin/sleep", .args = {"1000"}});
    EXPECT_TRUE(child) << child.error().text();
    return child ? *child : nullptr;
}

TEST(ChildRuns, StartsAndStopsAreNumberedAndOnlyTheNewestSpeaks) {
    Owner o;
    {
        std::lock_guard lock(o.mu);
        EXPECT_EQ(o.runs.newest(), 0u);
        EXPECT_FALSE(o.runs.startsUnderWay());
    }
    {
        auto first = o.begin();
        EXPECT_EQ(first.number(), 1u);
        {
            std::lock_guard lock(o.mu);
            EXPECT_TRUE(o.runs.current(1));
            EXPECT_TRUE(o.runs.startsUnderWay());
            EXPECT_TRUE(o.runs.mayStart(1)) << "a restart after the newest run";
            EXPECT_FALSE(o.runs.mayStart(0));
        }
    }
    EXPECT_EQ(o.stop(), 2u);
    {
        std::lock_guard lock(o.mu);
        EXPECT_FALSE(o.runs.startsUnderWay()) << "the start ended with its token";
        EXPECT_FALSE(o.runs.current(1)) << "a stopped run speaks no more";
        EXPECT_FALSE(o.runs.mayStart(1)) << "and is not restarted";
        EXPECT_TRUE(o.runs.mayStart(std::nullopt));
    }
    auto third = o.begin();
    EXPECT_EQ(third.number(), 3u);
    const auto unreaped = o.close();
    EXPECT_TRUE(unreaped.empty());
    std::lock_guard lock(o.mu);
    EXPECT_TRUE(o.runs.closed());
    EXPECT_EQ(o.runs.newest(), 3u);
    EXPECT_FALSE(o.runs.current(3)) << "nothing speaks once closed";
    EXPECT_FALSE(o.runs.mayStart(std::nullopt));
    EXPECT_FALSE(o.runs.mayStart(3));
}

TEST(ChildRuns, AStartOvertakenWhileSpawningEndsItsOwnChild) {
    struct Case {
        const char* what;
        std::function<void(Owner&)> meanwhile;
        bool late;
    };
    const Case cases[] = {
        {"nothing came", [](Owner&) {}, false},
        {"a stop came", [](Owner& o) { o.stop(); }, true},
        {"a newer start came", [](Owner& o) { (void)o.begin(); }, true},
        {"shutdown came", [](Owner& o) { (void)o.close(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Owner o;
        auto start = o.begin();
        auto child = sleeper();
        ASSERT_TRUE(child);
        c.meanwhile(o);
        EXPECT_EQ(!o.record(start.number(), child), c.late);
        if (!c.late) {
            EXPECT_FALSE(child->exited());
            child->kill();
            EXPECT_TRUE(o.runs.awaitEnd(child));
            continue;
        }
        o.runs.endLate(child);
        EXPECT_TRUE(child->exited()) << "the late start's child outlived it";
        EXPECT_EQ(o.logged(), std::vector<std::string>{"sleep exited: signal: killed"});
    }
}

TEST(ChildRuns, ANewerStartKeepsItsChildWhileTheOlderOneEndsItsOwn) {
    Owner o;
    auto newerChild = sleeper();
    auto olderChild = sleeper();
    ASSERT_TRUE(newerChild && olderChild);
    {
        auto older = o.begin();
        auto newer = o.begin();
        EXPECT_TRUE(o.record(newer.number(), newerChild));
        EXPECT_FALSE(o.record(older.number(), olderChild)) << "the older start finished last, yet it is superseded";
        o.runs.endLate(olderChild);
        EXPECT_TRUE(olderChild->exited());
        EXPECT_FALSE(newerChild->exited()) << "the older start ended its successor's child";
        std::lock_guard lock(o.mu);
        EXPECT_TRUE(o.runs.current(newer.number()));
    }

    // Shutdown kills the children still recorded; their watchers reap them.
    auto unreaped = o.close();
    o.runs.endAll(unreaped);
    auto ended = o.runs.awaitEnd(newerChild);
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().text(), "signal: killed");
    EXPECT_EQ(o.logged(), (std::vector<std::string>{"sleep exited: signal: killed", "sleep exited: signal: killed"}));
}

TEST(ChildRuns, TheRestartPauseEndsAtAStopOrShutdown) {
    struct Case {
        const char* what;
        std::chrono::milliseconds pause;
        std::function<void(Owner&)> meanwhile;
        bool beforeThePause;
        bool ranOut;
    };
    const Case cases[] = {
        {"nothing comes", 20ms, [](Owner&) {}, false, true},
        {"a stop comes", 60s, [](Owner& o) { o.stop(); }, false, false},
        {"shutdown comes", 60s, [](Owner& o) { (void)o.close(); }, false, false},
        // A start wakes no pause: one that begins after it finds its run superseded at once.
        {"a newer start came before", 60s, [](Owner& o) { (void)o.begin(); }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Owner o;
        const uint64_t run = o.begin().number();
        if (c.beforeThePause) c.meanwhile(o);
        auto paused = std::async(std::launch::async, [&] { return o.runs.pause(run, c.pause); });
        if (!c.beforeThePause) c.meanwhile(o);
        // A pause that went on runs out, well within the test's time limit.
        EXPECT_EQ(paused.get(), c.ranOut);
    }
}

TEST(ChildRuns, ShutdownReturnsOnlyOnceAStartUnderWayHasEndedItsChild) {
    Owner o;
    std::promise<void> began;
    std::promise<void> closed;
    std::shared_ptr<ChildProcess> child;  // under o.mu
    auto starter = std::async(std::launch::async, [&] {
        auto start = o.begin();
        began.set_value();
        // Spawned after shutdown began: shutdown finds nothing of it to kill.
        closed.get_future().wait();
        auto spawned = sleeper();
        bool late = !o.record(start.number(), spawned);
        {
            std::lock_guard lock(o.mu);
            child = spawned;
        }
        if (late) o.runs.endLate(spawned);
        return late;
    });
    began.get_future().wait();
    auto unreaped = o.close();
    EXPECT_TRUE(unreaped.empty());
    closed.set_value();
    o.runs.endAll(unreaped);
    {
        std::lock_guard lock(o.mu);
        ASSERT_TRUE(child) << "shutdown returned while a start was under way";
        EXPECT_TRUE(child->exited()) << "shutdown returned while a start's child ran";
    }
    EXPECT_TRUE(starter.get());
}

TEST(ChildRuns, EveryEndIsLoggedAfterTheChildsLastWords) {
    struct Case {
        const char* script;
        const char* line;
    };
    const Case cases[] = {
        {"exit 0", "sleep exited: <nil>"},
        {"exit 3", "sleep exited: exit status 3"},
        {"kill -KILL $$", "sleep exited: signal: killed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Owner o;
        auto child = ChildProcess::spawn({.program = "/bin/sh", .args = {"-c", c.script}});
        ASSERT_TRUE(child) << child.error().text();
        bool endedFirst = false;
        auto ended = o.runs.awaitEnd(*child, [&] {
            endedFirst = (*child)->exited();
            std::lock_guard lock(o.logMu);
            o.lines.push_back("last words");
        });
        EXPECT_TRUE(ended);
        EXPECT_TRUE(endedFirst) << "the last words came before the end";
        EXPECT_EQ(o.logged(), (std::vector<std::string>{"last words", c.line}));
    }
}

// A child stuck in the kernel (the test seam hides its end): the late start gives up on it after
// a quit's patience, says so, and leaves it to the reaper.
TEST(ChildRuns, ALateStartsChildThatWillNotEndIsLeftToTheReaper) {
    hideChildEndsForTesting([](const std::string& program) { return program == "/bin/sleep"; });
    Owner o;
    auto start = o.begin();
    auto child = sleeper();
    ASSERT_TRUE(child);
    (void)o.close();
    EXPECT_FALSE(o.record(start.number(), child));
    o.runs.endLate(child);
    EXPECT_TRUE(child->stuck());
    EXPECT_EQ(o.logged(), std::vector<std::string>{"sleep (pid " + std::to_string(child->pid()) +
                                                   ") did not end when it was killed; left to the reaper"});
    EXPECT_GE(childrenWithReaper(), 1u);
    hideChildEndsForTesting(nullptr);
    EXPECT_TRUE(tolvar::testing::eventually([] { return childrenWithReaper() == 0; }));
}

}  // namespace

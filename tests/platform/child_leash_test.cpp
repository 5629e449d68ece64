// Children and what they get from us: a leashed child reports as the program would, ends when
// its handle is killed or when this process dies (however it dies), and no child receives a
// descriptor beyond the standard streams.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/process_identity.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using namespace tolvar::testing;
using namespace std::chrono_literals;

namespace {

// Gone: no process runs as the one that had this identity.
bool gone(pid_t pid, const ProcessIdentity& was) {
    auto now = processIdentity(pid);
    return !now || *now != was;
}

TEST(ChildLeash, ALeashedChildEndsAsItsProgramDoes) {
    struct Case {
        const char* script;
        const char* expected;  // "" for success
    };
    const Case cases[] = {
        {"exit 0", ""},
        {"exit 3", "exit status 3"},
        {"kill -TERM $$", "signal: terminated"},
        {"kill -KILL $$", "signal: killed"},
    };
    for (const auto& c : cases) {
        for (bool leashed : {false, true}) {
            SCOPED_TRACE(std::string(c.script) + (leashed ? ", leashed" : ""));
            auto child = ChildProcess::spawn({.program = "/bin/sh", .args = {"-c", c.script}, .leashed = leashed});
            ASSERT_TRUE(child) << child.error().text();
            Status st = (*child)->wait();
            EXPECT_EQ(st ? std::string() : st.error().text(), c.expected);
        }
    }
}

TEST(ChildLeash, APidAndAnExecFailureAreTheProgramsOwn) {
    for (bool leashed : {false, true}) {
        SCOPED_TRACE(leashed ? "leashed" : "not leashed");
        auto pipe = makePipe();
        ASSERT_TRUE(pipe);
        auto child = ChildProcess::spawn(
            {.program = "/bin/sh", .args = {"-c", "echo $$"}, .stdoutFd = std::move(pipe->write), .leashed = leashed});
        ASSERT_TRUE(child) << child.error().text();
        char buf[32] = {};
        ASSERT_GT(::read(pipe->read.get(), buf, sizeof buf - 1), 0);
        EXPECT_EQ(std::atoi(buf), (*child)->pid());
        EXPECT_TRUE((*child)->wait());

        auto missing = ChildProcess::spawn({.program = "/nonexistent/program", .leashed = leashed});
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().text(), "fork/exec /nonexistent/program: No such file or directory");
    }
}

TEST(ChildLeash, KillEndsTheProgramItself) {
    auto child = ChildProcess::spawn({.program = "sleep", .args = {"60"}, .leashed = true});
    ASSERT_TRUE(child) << child.error().text();
    std::optional<ProcessIdentity> program;
    ASSERT_TRUE(eventually([&] { return (program = processIdentity((*child)->pid())) && baseName(program->program) == "sleep"; }));
    (*child)->kill();
    EXPECT_EQ((*child)->wait().error().text(), "signal: killed");
    EXPECT_TRUE(gone((*child)->pid(), *program));
}

// The parent killed with SIGKILL: nothing of it runs any more, so only the leash can end the program.
TEST(ChildLeash, TheProgramEndsWhenItsParentIsKilled) {
    auto report = makePipe();
    ASSERT_TRUE(report);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // A stand-in for the app: starts a leashed child, says which, and waits to be killed.
        report->read.reset();
        auto child = ChildProcess::spawn({.program = "sleep", .args = {"60"}, .leashed = true});
        const int pid = child ? (*child)->pid() : -1;
        (void)!::write(report->write.get(), &pid, sizeof pid);
        for (;;) ::pause();
    }
    report->write.reset();
    int pid = -1;
    ASSERT_EQ(::read(report->read.get(), &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ASSERT_GT(pid, 0);
    std::optional<ProcessIdentity> program;
    ASSERT_TRUE(eventually([&] { return (program = processIdentity(pid)) && baseName(program->program) == "sleep"; }));

    ASSERT_EQ(::kill(parent, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    EXPECT_TRUE(eventually([&] { return gone(pid, *program); }, 5s)) << "the program outlived its parent";
    if (!gone(pid, *program)) ::kill(pid, SIGKILL);
}

// Even a descriptor opened without close-on-exec (as libraries do) stays with us.
TEST(ChildDescriptors, OnlyTheStandardStreamsReachAChild) {
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);
    UniqueFd a(leaked[0]), b(leaked[1]);
    TempHome home;
    const std::string list = home.path() + "/fds";
    ScopedEnv listTo("FAKE_CLOUDFLARED_FDS_FILE", list);
    ScopedEnv quick("FAKE_CLOUDFLARED_MODE", "fail");
    for (bool leashed : {false, true}) {
        SCOPED_TRACE(leashed ? "leashed" : "not leashed");
        ::unlink(list.c_str());
        auto pipe = makePipe();
        ASSERT_TRUE(pipe);
        auto child = ChildProcess::spawn({.program = FAKE_CLOUDFLARED, .stderrFd = std::move(pipe->write), .leashed = leashed});
        ASSERT_TRUE(child) << child.error().text();
        (void)(*child)->wait();
        std::set<int> fds;
        std::istringstream in(readFile(list));
        for (int fd; in >> fd;) fds.insert(fd);
        EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
    }
}

}  // namespace

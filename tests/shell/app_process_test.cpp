// The tolvar executable as a process: it quits cleanly on SIGTERM and SIGINT, and a shell that
// cannot run leaves only its "Error: " line.
#include <csignal>
#include <fcntl.h>
#include <future>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using namespace tolvar::testing;
using namespace std::chrono_literals;

namespace {

// Points every outside service at a closed loopback port, so nothing leaves the machine.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The child's outcome once it ends; "still running" when it outlives the deadline (it is then
// killed so nothing is left behind).
Status endsWithin(const std::shared_ptr<ChildProcess>& child, std::chrono::seconds limit) {
    auto outcome = std::async(std::launch::async, [child] { return child->wait(); });
    if (outcome.wait_for(limit) == std::future_status::timeout) {
        child->kill();
        outcome.wait();
        return fail("still running");
    }
    return outcome.get();
}

class AppProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string closed = "http://127.0.0.1:" + std::to_string(freePort());
        for (const char* name : {"TOLVAR_VERSION_BASE_URL", "TOLVAR_HUB_BASE_URL", "TOLVAR_RELEASES_BASE_URL"})
            env.push_back(std::make_unique<ScopedEnv>(name, closed.c_str()));
        logPath = home.path() + "/stderr.log";
    }

    std::shared_ptr<ChildProcess> start() {
        SpawnOptions options;
        options.program = TOLVAR_EXE;
        options.stderrFd = UniqueFd(open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        auto child = ChildProcess::spawn(std::move(options));
        EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().text());
        return child ? *child : nullptr;
    }
    std::string log() const { return readFile(logPath); }

    TempHome home;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    std::string logPath;
};

TEST_F(AppProcessTest, QuitsWithStatusZeroOnSigtermAndSigint) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        auto child = start();
        ASSERT_TRUE(child);
        // Start-up has run once the log shows it: the window and its hooks are live.
        ASSERT_TRUE(eventually([&] { return log().find("App starting...") != std::string::npos; }, 60s)) << log();
        ASSERT_EQ(::kill(child->pid(), signal), 0);
        Status ended = endsWithin(child, 30s);
        EXPECT_TRUE(ended.has_value()) << ended.error().text() << "\n" << log();
    }
}

TEST_F(AppProcessTest, AShellThatCannotRunPrintsOnlyItsErrorLine) {
    ScopedEnv noX("DISPLAY", nullptr), noWayland("WAYLAND_DISPLAY", nullptr), noPlatform("QT_QPA_PLATFORM", nullptr);
    auto child = start();
    ASSERT_TRUE(child);
    Status ended = endsWithin(child, 30s);
    EXPECT_TRUE(ended.has_value()) << ended.error().text();
    EXPECT_EQ(log(), "Error: no display: set DISPLAY or WAYLAND_DISPLAY\n");
}

}  // namespace

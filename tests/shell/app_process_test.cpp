// The tolvar executable as a process: it quits cleanly on SIGTERM and SIGINT, and a shell that
// cannot run leaves only its "Error: " line and exit status 1.
#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include "app_runner.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using namespace tolvar::testing;
using namespace tolvar::shelltest;
using namespace std::chrono_literals;

namespace {

class AppProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every outside service on a closed loopback port: nothing leaves the machine.
        const std::string closed = "http://127.0.0.1:" + std::to_string(freePort());
        for (const char* name :
             {"TOLVAR_VERSION_BASE_URL", "TOLVAR_HUB_BASE_URL", "TOLVAR_RELEASES_BASE_URL", "TOLVAR_RELEASES_API_URL"})
            env.push_back(std::make_unique<ScopedEnv>(name, closed));
        logPath = home.path() + "/stderr.log";
    }
    std::string log() const { return readFile(logPath); }

    TempHome home;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    std::string logPath;
};

TEST_F(AppProcessTest, QuitsWithStatusZeroOnSigtermAndSigint) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        auto child = startTolvar(logPath);
        ASSERT_TRUE(child) << child.error().text();
        // Start-up has run once the log shows it: the window and its hooks are live.
        ASSERT_TRUE(eventually([&] { return log().find("App starting...") != std::string::npos; }, 60s)) << log();
        ASSERT_EQ(::kill((*child)->pid(), signal), 0);
        Status ended = endsWithin(*child, 30s);
        EXPECT_TRUE(ended.has_value()) << ended.error().text() << "\n" << log();
    }
}

TEST_F(AppProcessTest, AShellThatCannotRunPrintsOnlyItsErrorLineAndExitsWithStatusOne) {
    ScopedEnv noX("DISPLAY", nullptr), noWayland("WAYLAND_DISPLAY", nullptr), noPlatform("QT_QPA_PLATFORM", nullptr);
    auto child = startTolvar(logPath);
    ASSERT_TRUE(child) << child.error().text();
    Status ended = endsWithin(*child, 30s);
    ASSERT_FALSE(ended.has_value()) << "the app reported success after its error line";
    EXPECT_EQ(ended.error().text(), "exit status 1");
    EXPECT_EQ(log(), "Error: no display: set DISPLAY or WAYLAND_DISPLAY\n");
}

}  // namespace

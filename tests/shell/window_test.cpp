// The window the program asks for: fixed 420 by 870 (less where the screen is lower), titled, with a strip at the top that moves
// it; the quit key closes it; the host is kept awake while the app works.
#include <algorithm>
#include <span>

#include <QApplication>
#include <QKeySequence>
#include <QMouseEvent>
#include <QTest>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include "shell/qt_shell_context.hpp"
#include "shell/window_fit.hpp"
#include "shell_harness.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using namespace tolvar::shelltest;

namespace {

TEST(ShellWindowTest, IsAFixed420By870WindowTitledTolvar) {
    auto app = std::make_unique<App>();
    auto window = openFixtureWindow(app.get());
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), "Tolvar");
    EXPECT_EQ(window->size(), QSize(420, 870));
    EXPECT_EQ(window->minimumSize(), QSize(420, 870));
    EXPECT_EQ(window->maximumSize(), QSize(420, 870));
    window->resize(600, 500);
    EXPECT_EQ(window->size(), QSize(420, 870));
    EXPECT_EQ(window->view()->geometry(), QRect(0, 0, 420, 870));
    EXPECT_EQ(window->palette().color(QPalette::Window), QColor(15, 15, 20, 1));
    EXPECT_EQ(window->view()->page()->backgroundColor(), QColor(Qt::transparent));
}

// The screen of the window's tests is 1024 high: the whole 870 fits. The e2e suite runs the app
// on a lower screen.
TEST(WindowFit, TheWantedHeightWhereItFitsElseTheScreensFreeArea) {
    struct Case {
        int available, frame, expected;
    } const cases[] = {
        {1024, 0, 870},  // room to spare
        {870, 0, 870},   // exactly
        {820, 0, 820},   // a 13-inch MacBook Air between the menu bar and the Dock
        {720, 0, 720},
        {720, 28, 692},  // a title bar above the content
        {890, 28, 862},
        {900, 28, 870},
        {0, 0, 870},     // no screen known: as asked
        {-5, 0, 870},
        {20, 40, 1},     // never nothing
        {700, -3, 700},  // a frame reported smaller than the content counts as none
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.available) + " free, frame " + std::to_string(c.frame));
        EXPECT_EQ(shell::fittedHeight(870, c.available, c.frame), c.expected);
    }
}

TEST(ShellWindowTest, TheQuitKeyClosesTheWindowLikeTheCloseButton) {
    auto app = std::make_unique<App>();
    auto window = openFixtureWindow(app.get());
    ASSERT_TRUE(window);
    window->activateWindow();
    // Cmd-Q on macOS, Ctrl-Q here.
    const QKeyCombination quit = QKeySequence(QKeySequence::Quit)[0];
    QWidget* target = window->view()->focusProxy() ? window->view()->focusProxy() : window->view();
    QTest::keyClick(target, quit.key(), quit.keyboardModifiers());
    EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }, 10s));
}

// From the window's first moment through downloads, swaps, reconnects and the connected state;
// let go only where nothing more happens by itself. (On Linux without a system bus the app's log
// says once that the machine may sleep, however often the wish turns.)
TEST(ShellWindowTest, HostIsKeptAwakeFromStartUpWhileWorkIsUnderWay) {
    tolvar::testing::ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tolvar-test-bus");
    auto tunnel = [](const char* status) { return nlohmann::json{{"status", status}, {"url", ""}, {"data", ""}}; };
    struct Step {
        const char* event;
        nlohmann::json payload;
        bool awake;
    };
    const Step firstRun[] = {
        {"tunnel:status", {{"status", "downloading"}, {"url", "llama.cpp"}, {"data", ""}}, true},
        {"tunnel:download", 42.5, true},
        {"tunnel:status", {{"status", "downloading"}, {"url", "gemma-3n-E4B-it-Q4_K_M.gguf"}, {"data", ""}}, true},
        {"tunnel:status", tunnel("starting"), true},
        {"tunnel:status", tunnel("warming_up"), true},
        {"tunnel:status", tunnel("connected"), true},
        {"app:log", "connected", true},                      // other events change nothing
        {"tunnel:status", tunnel("warming_up"), true},      // a dropped model is loading
        {"tunnel:status", tunnel("connected"), true},
        {"tunnel:status", tunnel("disconnected"), true},    // the tunnel client is restarted
        {"tunnel:status", tunnel("error"), false},          // nothing more happens by itself
        {"llama:status", {{"status", "starting"}}, false},
        {"tunnel:status", "connected", false},               // not an object: no status, no change
        {"tunnel:status", tunnel("warming_up"), true},      // a model dropped after the error
        {"tunnel:status", nlohmann::json::object(), true},  // no status word: no change
        {"tunnel:status", tunnel("stopped"), false},
    };
    const Step outdated[] = {
        {"app:updateRequired", "Please download the latest version to continue.", false},
        {"tunnel:status", tunnel("starting"), false},       // the update screen is for good
    };
    for (const auto& steps : {std::span<const Step>(firstRun), std::span<const Step>(outdated)}) {
        auto app = std::make_unique<App>();
        auto window = openFixtureWindow(app.get());
        ASSERT_TRUE(window);
        shell::QtShellContext* ctx = window->context();
        EXPECT_TRUE(ctx->keepsHostAwake()) << "not held from start-up on";
        for (const auto& step : steps) {
            SCOPED_TRACE(std::string(step.event) + " " + step.payload.dump());
            ctx->emit(step.event, step.payload);
            QCoreApplication::sendPostedEvents();  // the emit is queued to this (the GUI) thread
            EXPECT_EQ(ctx->keepsHostAwake(), step.awake);
        }
#ifndef __APPLE__
        EXPECT_EQ(std::ranges::count_if(app->board.logLines(),
                                        [](const std::string& line) { return line.starts_with("The machine may go to sleep"); }),
                  1);
#endif
    }
}

class DragStripTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = openFixtureWindow(app.get());
        ASSERT_TRUE(window);
        window->move(100, 100);
        ASSERT_TRUE(waitUntil([&] { return window->pos() == QPoint(100, 100); }));
    }
    QWidget* target() const {
        QWidget* proxy = window->view()->focusProxy();
        return proxy ? proxy : window->view();
    }
    void mouse(QEvent::Type type, QPoint local, Qt::MouseButtons held) {
        const QPoint global = target()->mapToGlobal(local);
        QMouseEvent event(type, local, global, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held,
                          Qt::NoModifier);
        QApplication::sendEvent(target(), &event);
    }
    void dragBy(QPoint from, QPoint delta) {
        mouse(QEvent::MouseButtonPress, from, Qt::LeftButton);
        mouse(QEvent::MouseMove, from + delta, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, from + delta, Qt::NoButton);
    }

    std::unique_ptr<App> app = std::make_unique<App>();
    std::unique_ptr<shell::ShellWindow> window;
};

TEST_F(DragStripTest, PressingTheTopStripMovesTheWindow) {
    dragBy({200, 10}, {40, 25});
    EXPECT_TRUE(waitUntil([&] { return window->pos() == QPoint(140, 125); }))
        << window->pos().x() << "," << window->pos().y();
}

TEST_F(DragStripTest, PressingBelowTheStripLeavesTheWindowWhereItIs) {
    evalJs(window->view()->page(),
           "(window.clicks = 0, document.addEventListener('mousedown', function () { window.clicks++; }), true)");
    dragBy({200, 40}, {40, 25});
    // The press reached the page, and the window stayed.
    EXPECT_TRUE(waitUntil([&] { return evalJs(window->view()->page(), "window.clicks") == 1; }));
    EXPECT_EQ(window->pos(), QPoint(100, 100));
}

}  // namespace

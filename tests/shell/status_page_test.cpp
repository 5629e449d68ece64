// The real status page in the shell's window, with an App's status board behind it: what the
// user sees of where the model runs, of a model server that failed and of a failed stage, both
// when the page loads after it happened and as it happens.
#include <QWebEnginePage>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include "app/tunnel/connect_code.hpp"
#include "shell/qt_shell_context.hpp"
#include "shell_harness.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using namespace tolvar::shelltest;
using json = nlohmann::json;

namespace {

class StatusPageTest : public ::testing::Test {
protected:
    void open() {
#ifndef TOLVAR_STATUS_PAGE
        FAIL() << "frontend/dist is not built: build the page (`npm run build` in frontend/) and configure again";
#else
        window = openWindowOn(app.get(), QStringLiteral(TOLVAR_STATUS_PAGE),
                              QStringLiteral("!!window.tolvarPage && document.readyState === 'complete'"));
        ASSERT_TRUE(window) << "the status page did not load";
        page = window->view()->page();
        // As start-up does: from now on the board's events reach this window's page.
        app->board.attach(window->context());
#endif
    }
    // The board sends to the window's context: the app stops before the window goes.
    void TearDown() override { app->shutdown(nullptr); }

    // The text of the first element matching `selector`; null JSON when there is none.
    json textOf(const char* selector) {
        return evalJs(page, QStringLiteral("(function (el) { return el ? el.textContent : null; })"
                                           "(document.querySelector('%1'))")
                                .arg(QString::fromLatin1(selector)));
    }
    bool shows(const char* selector, const json& text) {
        return waitUntil([&] { return textOf(selector) == text; }, 20s);
    }

    std::unique_ptr<App> app = std::make_unique<App>();
    std::unique_ptr<shell::ShellWindow> window;
    QWebEnginePage* page = nullptr;
};

TEST_F(StatusPageTest, ShowsWhereTheModelRunsAndWhatFailedOnLoadAndAsItHappens) {
    StatusBoard& board = app->board;
    const std::string url = "https://abc-123.trycloudflare.com";
    const std::string key = app->gateway.linkKey().current().key;
    board.publish(board.warmingUpNotice(url));
    board.publish(board.connectedNotice(*generateQRCode(url, key), *generateChatPageQRCode(url, key)));
    board.setLlamaStatus(llama::Running, "");
    board.setRuntimePlace("Apple M2 Max (Metal)", 36, 36);
    open();
    if (HasFatalFailure()) return;

    // Known before the page loaded: it asks.
    EXPECT_TRUE(shows(".runtime-line", "GPU: Apple M2 Max (Metal) \u00b7 36/36 layers")) << textOf(".runtime-line");
    EXPECT_EQ(textOf(".qr-hint"), "Scan to connect");
    EXPECT_EQ(evalJs(page, "document.querySelectorAll('.link-switch-option').length"), 2);

    // As it happens.
    board.setReplySpeed(21.44);
    EXPECT_TRUE(shows(".runtime-line", "GPU: Apple M2 Max (Metal) \u00b7 36/36 layers \u00b7 21.4 tokens/s"))
        << textOf(".runtime-line");
    board.setRuntimePlace("", 0, 36);
    board.setRuntimeNote("Keeping llama.cpp's CPU build: its Vulkan build found no usable GPU here before");
    EXPECT_TRUE(shows(".runtime-line", "CPU \u00b7 21.4 tokens/s")) << textOf(".runtime-line");
    EXPECT_TRUE(shows(".runtime-note", "Keeping llama.cpp's CPU build: its Vulkan build found no usable GPU here before"));

    // A model server that failed takes the code's place: nothing to scan while chats would fail.
    board.setLlamaStatus(llama::Error, "Failed to start: <no such file>");
    EXPECT_TRUE(shows(".problem-text", "Failed to start: <no such file>")) << textOf(".problem-text");
    EXPECT_EQ(textOf(".problem-title"), "The model server has a problem");
    EXPECT_EQ(textOf(".try-again"), "Try again");
    EXPECT_EQ(evalJs(page, "document.querySelector('img.qr-code')"), nullptr);
    EXPECT_EQ(evalJs(page, "document.body.innerText.includes('Scan to connect')"), false);

    // A failed stage, its text in full: wrapped, never cut sideways.
    const std::string error = "Failed to download llama.cpp: " + std::string(3000, 'x') + " end";
    board.setError(error);
    EXPECT_TRUE(shows(".problem-text", error));
    EXPECT_EQ(textOf(".problem-title"), "Something went wrong");
    EXPECT_EQ(evalJs(page, "(function (el) { return el.scrollWidth <= el.clientWidth; })"
                           "(document.querySelector('.problem-text'))"),
              true);

    // A page that loads now finds the failure there.
    window.reset();
    open();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(shows(".problem-text", error));
}

}  // namespace

// The page served from the embedded files, its queries and actions and the backend's events, in a
// real window.
#include <thread>

#include <QClipboard>
#include <QGuiApplication>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include "shell/page_scheme.hpp"
#include "shell/qt_shell_context.hpp"
#include "shell_harness.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using namespace tolvar::shelltest;
using json = nlohmann::json;

namespace {

class PageBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = openFixtureWindow(app.get());
        ASSERT_TRUE(window) << "the fixture page did not load";
        page = window->view()->page();
    }

    // Collects every payload of `event` in the page, in arrival order.
    void listen(const std::string& event) {
        evalJs(page, QStringLiteral("(window.got = window.got || {}, window.tolvar.on(%1, function (p) {"
                                    "(window.got[%1] = window.got[%1] || []).push(p); }), true)")
                         .arg(QString::fromStdString(json(event).dump())));
    }
    json received(const std::string& event) {
        json got = evalJs(page, QStringLiteral("(window.got && window.got[%1]) || []")
                                    .arg(QString::fromStdString(json(event).dump())));
        return got.is_null() ? json::array() : got;
    }

    std::unique_ptr<App> app = std::make_unique<App>();
    std::unique_ptr<shell::ShellWindow> window;
    QWebEnginePage* page = nullptr;
};

TEST(PageScheme, MapsRequestPathsInsideTheRootOnly) {
    shell::PageSchemeHandler handler(":/shell-test-page");
    EXPECT_EQ(handler.resourceFor("/"), ":/shell-test-page/index.html");
    EXPECT_EQ(handler.resourceFor("/assets/index-3f9a1c.js"), ":/shell-test-page/assets/index-3f9a1c.js");
    for (const char* outside : {"/assets/missing.js", "/../shell-test-page/index.html", "/assets/../index.html",
                                "/assets", "index.html"})
        EXPECT_EQ(handler.resourceFor(outside), "") << outside;
}

TEST_F(PageBridgeTest, ServesTheModuleScriptAndStylesheetFromAbsoluteAssetPaths) {
    // Both carry crossorigin and live under /assets/, as a production build emits them.
    EXPECT_EQ(evalJs(page, "getComputedStyle(document.documentElement).getPropertyValue('--fixture-css').trim()"),
              "loaded");
    EXPECT_EQ(evalJs(page, "location.href"), "tolvar://app/index.html");
}

TEST_F(PageBridgeTest, TheQueriesAnswerFromTheRecord) {
    StatusBoard& board = app->board;
    board.publish(board.connectedNotice(std::string("data:image/png;base64,AAAA"), std::string("data:image/png;base64,BBBB")));
    board.setLlamaStatus(llama::Error, "Failed to start: <no \xff such file>");
    board.setRuntimePlace("AMD Radeon RX 6800 XT", 36, 36);
    board.setReplySpeed(21.5);
    board.setRuntimeNote("Keeping llama.cpp's CPU build");
    board.publish(board.warmingUpNotice("https://x.trycloudflare.com"));
    board.setDownloading("gemma-3n-E4B-it-Q4_K_M.gguf");
    board.publish(board.warmingUpNotice("https://x.trycloudflare.com"));
    board.setProgress(42.5);
    board.addLog("older line");
    board.addLog("newest \xff line");  // child output may hold invalid UTF-8
    board.setUpdateRequired("Please update <Tolvar>");
    const std::pair<const char*, json> cases[] = {
        {"GetUpdateRequired", {{"needUpdate", true}, {"message", "Please update <Tolvar>"}}},
        {"GetStatus", "warming_up"},
        {"GetQRCode", "data:image/png;base64,AAAA"},
        {"GetDownloadProgress", 42.5},
        {"GetDownloadingWhat", "gemma-3n-E4B-it-Q4_K_M.gguf"},
        {"GetLatestLog", "newest \xef\xbf\xbd line"},
        {"GetError", ""},  // the status is not "error"
        {"GetLlamaStatus", {{"status", "error"}, {"message", "Failed to start: <no \xef\xbf\xbd such file>"}}},
        {"GetChatPageQRCode", "data:image/png;base64,BBBB"},
        {"GetRuntime",
         {{"gpu", "AMD Radeon RX 6800 XT"},
          {"gpuLayers", 36},
          {"totalLayers", 36},
          {"tokensPerSecond", 21.5},
          {"note", "Keeping llama.cpp's CPU build"}}},
    };
    for (const auto& [query, expected] : cases) {
        json answer = awaitJs(page, QStringLiteral("window.tolvar.call('%1')").arg(query));
        EXPECT_EQ(answer, (json{{"ok", true}, {"value", expected}})) << query;
    }
    board.setError("Failed to download llama.cpp: <404>");
    EXPECT_EQ(awaitJs(page, "window.tolvar.call('GetError')"),
              (json{{"ok", true}, {"value", "Failed to download llama.cpp: <404>"}}));
}

// The page asks; the shell does the work. Either link reaches the clipboard without passing
// through the page, and a new link is a new key and two new codes.
TEST_F(PageBridgeTest, CopyLinkWritesTheClipboardInTheShellAndNewLinkMakesANewKey) {
    const QString before = QStringLiteral("left there by another program");
    QGuiApplication::clipboard()->setText(before);
    auto call = [&](const char* name) { return awaitJs(page, QStringLiteral("window.tolvar.call('%1')").arg(name)); };
    for (const char* action : {"CopyLink", "CopyChatPageLink"}) {
        EXPECT_EQ(call(action), (json{{"ok", true}, {"value", false}})) << action << ": no public URL yet, nothing to copy";
    }
    EXPECT_EQ(QGuiApplication::clipboard()->text(), before);

    const std::string url = "https://abc-123.trycloudflare.com";
    StatusBoard& board = app->board;
    board.publish(board.warmingUpNotice(url));
    board.publish(board.connectedNotice(std::string("data:image/png;base64,AAAA")));
    const std::string key = app->gateway.linkKey().current().key;
    EXPECT_EQ(call("CopyLink"), (json{{"ok", true}, {"value", true}}));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), url + "/" + key + "/v1/chat/completions");
    EXPECT_EQ(call("CopyChatPageLink"), (json{{"ok", true}, {"value", true}}));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), url + "/" + key + "/");

    EXPECT_EQ(call("NewLink"), (json{{"ok", true}, {"value", true}}));
    const std::string fresh = app->gateway.linkKey().current().key;
    EXPECT_NE(fresh, key);
    EXPECT_EQ(tolvar::testing::scanConnectCode(app->GetQRCode()),
              "quillmere://tolvar?link=" + url + "/" + fresh + "/v1/chat/completions");
    EXPECT_EQ(tolvar::testing::scanConnectCode(app->GetChatPageQRCode()), url + "/" + fresh + "/");
    EXPECT_EQ(awaitJs(page, "window.tolvar.call('GetQRCode')")["value"], app->GetQRCode());
    EXPECT_EQ(call("CopyLink"), (json{{"ok", true}, {"value", true}}));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), url + "/" + fresh + "/v1/chat/completions");
    EXPECT_EQ(call("CopyChatPageLink"), (json{{"ok", true}, {"value", true}}));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), url + "/" + fresh + "/");
}

// "Try again" reaches App through the shell and returns at once; an app whose start-up never
// began the pipeline (here: never started) runs nothing.
TEST_F(PageBridgeTest, TryAgainReachesTheAppAndReturnsAtOnce) {
    EXPECT_EQ(awaitJs(page, "window.tolvar.call('TryAgain')"), (json{{"ok", true}, {"value", true}}));
    app->shutdown(nullptr);  // joins a run, had one been started
    for (const auto& line : app->board.logLines()) EXPECT_NE(line, "Starting services...");
}

TEST_F(PageBridgeTest, OnlyTheQueriesAndTheActionsAreCallable) {
    for (const char* name : {"startup", "shutdown", "addLog", "deleteLater", "pageEvent", "getstatus", "toString"}) {
        json answer = awaitJs(page, QStringLiteral("window.tolvar.call('%1')").arg(name));
        EXPECT_EQ(answer.value("ok", true), false) << name;
    }
    // The page's own surface is exactly the two functions.
    EXPECT_EQ(evalJs(page, "Object.keys(window.tolvar).sort()"), json({"call", "on"}));
    EXPECT_EQ(evalJs(page, "typeof window.QWebChannel"), "undefined");
}

TEST_F(PageBridgeTest, AQueryMadeBeforeTheChannelIsReadyWaitsForIt) {
    // The fixture's first inline script asked before any channel could exist.
    EXPECT_EQ(awaitJs(page, "window.earlyStatus"), (json{{"ok", true}, {"value", "initializing"}}));
}

TEST_F(PageBridgeTest, EventsFromAnotherThreadReachTheHandlerWithTheirPayload) {
    for (const char* name : {"app:log", "tunnel:status", "tunnel:download"}) listen(name);
    shell::QtShellContext* ctx = window->context();
    std::thread([ctx] {
        ctx->emit("tunnel:status", {{"status", "connected"}, {"url", "https://a.example"}, {"data", "data:x"}});
        ctx->emit("tunnel:download", 12.75);
        ctx->emit("app:log", "broken \xc3 byte");  // must not throw, must still arrive
        for (int i = 0; i < 50; ++i) ctx->emit("app:log", "line " + std::to_string(i));
        ctx->emit("app:modelLoaded", "nobody listens.gguf");
    }).join();

    ASSERT_TRUE(waitUntil([&] { return received("app:log").size() == 51; })) << received("app:log").dump();
    EXPECT_EQ(received("tunnel:status"),
              json::array({{{"status", "connected"}, {"url", "https://a.example"}, {"data", "data:x"}}}));
    EXPECT_EQ(received("tunnel:download"), json::array({12.75}));
    json logs = received("app:log");
    EXPECT_EQ(logs[0], "broken \xef\xbf\xbd byte");
    for (int i = 0; i < 50; ++i) EXPECT_EQ(logs[i + 1], "line " + std::to_string(i));
}

TEST_F(PageBridgeTest, ALaterHandlerForTheSameEventReplacesTheFirst) {
    evalJs(page, "(window.first = [], window.tolvar.on('app:log', function (p) { window.first.push(p); }), true)");
    listen("app:log");
    window->context()->emit("app:log", "hello");
    ASSERT_TRUE(waitUntil([&] { return received("app:log").size() == 1; }));
    EXPECT_EQ(evalJs(page, "window.first"), json::array());
}

#ifndef __APPLE__
// A line of the shell's own from before the app has attached the window (here: no system bus to
// keep the host awake with) waits for the app's first event, so that the page hears it too.
TEST(ShellLogLine, WaitsForTheAppToAttachTheWindowAndThenReachesThePage) {
    tolvar::testing::ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tolvar-test-bus");
    auto app = std::make_unique<App>();
    auto window = openFixtureWindow(app.get());
    ASSERT_TRUE(window);
    QWebEnginePage* page = window->view()->page();
    evalJs(page, "(window.logs = [], window.tolvar.on('app:log', function (p) { window.logs.push(p); }), true)");

    app->board.attach(window->context());
    app->board.addLog("App starting...");
    ASSERT_TRUE(waitUntil([&] { return evalJs(page, "window.logs.length") == 2; })) << evalJs(page, "window.logs");
    const json logs = evalJs(page, "window.logs");
    EXPECT_EQ(logs[0], "App starting...");
    EXPECT_TRUE(logs[1].get<std::string>().starts_with("The machine may go to sleep while it serves")) << logs[1];
}
#endif

}  // namespace

#include "shell_harness.hpp"

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QElapsedTimer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include "shell/app_window.hpp"
#include "shell/engine_environment.hpp"
#include "shell/page_scheme.hpp"

namespace tolvar::shelltest {

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
            std::fprintf(stderr, "the shell suites need a display: run them under xvfb-run -a\n");
            std::exit(1);
        }
        shell::prepareWebEngineEnvironment();
        shell::registerPageScheme();
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        static int argc = 1;
        static char name[] = "test_shell";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);  // lives as long as the test program
    }
};

[[maybe_unused]] const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

nlohmann::json evalJs(QWebEnginePage* page, const QString& script) {
    bool done = false;
    QString text;
    page->runJavaScript(QStringLiteral("JSON.stringify((function () { return (%1); })())").arg(script),
                        QWebEngineScript::MainWorld, [&](const QVariant& value) {
                            text = value.toString();
                            done = true;
                        });
    if (!waitUntil([&] { return done; }) || text.isEmpty()) return nullptr;
    return nlohmann::json::parse(text.toStdString(), nullptr, false);
}

nlohmann::json awaitJs(QWebEnginePage* page, const QString& expression) {
    static int counter = 0;
    const QString slot = QStringLiteral("__settled%1").arg(++counter);
    page->runJavaScript(
        QStringLiteral("Promise.resolve().then(function () { return (%1); }).then("
                       "function (v) { window.%2 = {ok: true, value: v}; },"
                       "function (e) { window.%2 = {ok: false, error: String(e && e.message || e)}; });")
            .arg(expression, slot),
        QWebEngineScript::MainWorld);
    nlohmann::json settled;
    waitUntil([&] {
        settled = evalJs(page, QStringLiteral("window.%1 || null").arg(slot));
        return !settled.is_null();
    });
    return settled;
}

std::unique_ptr<shell::ShellWindow> openFixtureWindow(App* app) {
    return openWindowOn(app, QStringLiteral(":/shell-test-page"),
                        QStringLiteral("window.fixtureModuleRan === true && document.readyState === 'complete'"));
}

std::unique_ptr<shell::ShellWindow> openWindowOn(App* app, const QString& root, const QString& ready) {
    shell::WindowSettings settings = shell::appWindowSettings(app);
    settings.pageRoot = root.toStdString();
    auto window = std::make_unique<shell::ShellWindow>(settings);
    window->move(0, 0);
    window->show();
    window->loadPage();
    QWebEnginePage* page = window->view()->page();
    if (!waitUntil([&] { return evalJs(page, ready) == true; }, 60s)) return nullptr;
    return window;
}

}  // namespace tolvar::shelltest

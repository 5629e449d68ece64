#pragma once
// A real Qt window under Xvfb for the shell's suites: one QApplication per test program, the
// window on the fixture page, and helpers that run script in the page and wait for answers.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QString>
#include <nlohmann/json.hpp>

#include "app/orchestration/app.hpp"
#include "shell/shell_window.hpp"

class QWebEnginePage;

namespace tolvar::shelltest {

using namespace std::chrono_literals;

// Spins the Qt event loop until pred holds or the timeout passes; true when it held.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s);

// Evaluates a script in the page's main world; its value passed through JSON.stringify.
// Null JSON when the script yields nothing or the deadline passes.
nlohmann::json evalJs(QWebEnginePage* page, const QString& script);

// Evaluates an expression that yields a promise (or a value) and waits for it to settle:
// {"ok": true, "value": ...} or {"ok": false, "error": "..."}.
nlohmann::json awaitJs(QWebEnginePage* page, const QString& expression);

// The product's window settings for `app`, showing the fixture page instead of the real one.
// Shown, loaded and ready (the fixture's module ran) when it returns; null on failure.
std::unique_ptr<shell::ShellWindow> openFixtureWindow(App* app);
// The same on another embedded page (`root`: its resource prefix), ready once the expression
// `ready` holds in it.
std::unique_ptr<shell::ShellWindow> openWindowOn(App* app, const QString& root, const QString& ready);

}  // namespace tolvar::shelltest

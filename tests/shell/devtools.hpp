#pragma once
// Reads the running app's page through Chromium's DevTools protocol (a minimal WebSocket client). The app is started with
// QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:PORT; nothing in the product is involved.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvar::shelltest {

// Evaluates `expression` in the page served from tolvar:// and returns its value (passed back by
// value, so it must be JSON-like); nullopt while the page cannot be reached.
std::optional<nlohmann::json> evaluateInPage(int devtoolsPort, const std::string& expression);

}  // namespace tolvar::shelltest

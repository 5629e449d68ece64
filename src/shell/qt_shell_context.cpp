#include "shell/qt_shell_context.hpp"

#include <optional>
#include <string>
#include <utility>

#include <QMetaObject>

#include "support/process_log.hpp"

namespace tolvar::shell {

QtShellContext::QtShellContext(PageBridge* bridge, KeepAwake::LogLine log)
    : bridge_(bridge), log_(std::move(log)), keepAwake_([this](const std::string& line) { shellLog(line); }) {}

void QtShellContext::shellLog(const std::string& line) {
    if (!log_) {
        processLog(line);
    } else if (appAttached_) {
        log_(line);
    } else {
        waitingLines_.push_back(line);
    }
}

void QtShellContext::emit(std::string_view event, nlohmann::json payload) {
    // Replace invalid UTF-8 (child processes' log lines may carry any bytes): the default dump
    // throws on it.
    std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    QString name = QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size()));
    QString json = QString::fromStdString(text);
    std::optional<std::string> tunnelStatus;
    const bool updateRequired = event == "app:updateRequired";
    // A status event without a status word (which the backend never sends) changes nothing.
    if (event == "tunnel:status" && payload.is_object()) {
        if (auto status = payload.find("status"); status != payload.end() && status->is_string()) {
            tunnelStatus = status->get<std::string>();
        }
    }
    // Queued onto the bridge's (GUI) thread even when called there, so an emit never re-enters
    // the page from inside a query or a hook.
    QMetaObject::invokeMethod(
        bridge_,
        [this, name = std::move(name), json = std::move(json), tunnelStatus = std::move(tunnelStatus),
         updateRequired] {
            if (tunnelStatus) keepAwake_.followTunnelStatus(*tunnelStatus);
            if (updateRequired) keepAwake_.updateRequired();
            Q_EMIT bridge_->pageEvent(name, json);
            if (!appAttached_) {
                appAttached_ = true;
                for (const auto& line : std::exchange(waitingLines_, {})) log_(line);
            }
        },
        Qt::QueuedConnection);
}

void QtShellContext::onFileDrop(FileDropHandler handler) {
    std::lock_guard lock(mu_);
    drop_ = std::move(handler);
}

FileDropHandler QtShellContext::dropHandler() const {
    std::lock_guard lock(mu_);
    return drop_;
}

}  // namespace tolvar::shell

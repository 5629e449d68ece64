#include "shell/page_bridge.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>

#include "app/orchestration/app.hpp"

namespace tolvar::shell {

PageBridge::PageBridge(App* app, QObject* parent) : QObject(parent), app_(app) {}

QJsonObject PageBridge::GetUpdateRequired() {
    const UpdateCheckResult result = app_->GetUpdateRequired();
    return QJsonObject{{"needUpdate", result.NeedUpdate}, {"message", QString::fromStdString(result.Message)}};
}

// fromStdString decodes UTF-8 leniently: log lines of child processes may hold invalid bytes.
QString PageBridge::GetStatus() { return QString::fromStdString(app_->GetStatus()); }
QString PageBridge::GetQRCode() { return QString::fromStdString(app_->GetQRCode()); }
double PageBridge::GetDownloadProgress() { return app_->GetDownloadProgress(); }
QString PageBridge::GetDownloadingWhat() { return QString::fromStdString(app_->GetDownloadingWhat()); }
QString PageBridge::GetLatestLog() { return QString::fromStdString(app_->GetLatestLog()); }
QString PageBridge::GetError() { return QString::fromStdString(app_->GetError()); }
QString PageBridge::GetChatPageQRCode() { return QString::fromStdString(app_->GetChatPageQRCode()); }

QJsonObject PageBridge::GetLlamaStatus() {
    const LlamaReport report = app_->GetLlamaStatus();
    return QJsonObject{{"status", QString::fromStdString(report.status)},
                       {"message", QString::fromStdString(report.message)}};
}

// The same object as "app:runtime" carries.
QJsonObject PageBridge::GetRuntime() {
    const std::string text = runtimeJson(app_->GetRuntime()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

}  // namespace tolvar::shell

namespace tolvar::shell {

bool PageBridge::CopyLink() {
    const std::string link = app_->chatLink();
    if (link.empty()) return false;
    QGuiApplication::clipboard()->setText(QString::fromStdString(link));
    return true;
}

bool PageBridge::CopyChatPageLink() {
    const std::string link = app_->chatPageLink();
    if (link.empty()) return false;
    QGuiApplication::clipboard()->setText(QString::fromStdString(link));
    return true;
}

bool PageBridge::NewLink() {
    app_->NewLink();
    return true;
}

bool PageBridge::TryAgain() {
    app_->TryAgain();
    return true;
}

}  // namespace tolvar::shell

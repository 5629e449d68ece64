#include "shell/page_bridge.hpp"

#include "app/app.hpp"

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

}  // namespace tolvar::shell

// The record's log, status setters, event senders and the six page queries.
#include "app/app.hpp"
#include "support/process_log.hpp"

namespace tolvar {

void App::emit(std::string_view event, nlohmann::json payload) {
    if (ctx) ctx->emit(event, std::move(payload));
}

void App::addLog(const std::string& message) {
    processLog(message);
    {
        std::lock_guard lock(mu);
        logs.push_back(message);
        while (logs.size() > kMaxLogEntries) logs.pop_front();
    }
    emit("app:log", message);
}

void App::setError(const std::string& message) {
    {
        std::lock_guard lock(mu);
        status = status::Error;
    }
    emitStatus(status::Error, "", message);
}

void App::setDownloading(const std::string& what) {
    {
        std::lock_guard lock(mu);
        status = status::Downloading;
        downloadingWhat = what;
        downloadProgress = 0;
    }
    emitStatus(status::Downloading, what, "");
}

void App::emitStatus(const std::string& statusWord, const std::string& url, const std::string& data) {
    emit("tunnel:status", {{"status", statusWord}, {"url", url}, {"data", data}});
}

void App::emitLlamaStatus(const std::string& statusWord, const std::string& message) {
    emit("llama:status", {{"status", statusWord}, {"message", message}});
}

void App::emitDownloadProgress(double percent) {
    {
        std::lock_guard lock(mu);
        downloadProgress = percent;
    }
    emit("tunnel:download", percent);
}

UpdateCheckResult App::GetUpdateRequired() {
    std::lock_guard lock(mu);
    return UpdateCheckResult{updateRequired, updateRequiredMsg};
}

std::string App::GetStatus() {
    std::lock_guard lock(mu);
    return status;
}

std::string App::GetQRCode() {
    std::lock_guard lock(mu);
    return qrCodeData;
}

double App::GetDownloadProgress() {
    std::lock_guard lock(mu);
    return downloadProgress;
}

std::string App::GetDownloadingWhat() {
    std::lock_guard lock(mu);
    return downloadingWhat;
}

std::string App::GetLatestLog() {
    std::lock_guard lock(mu);
    return logs.empty() ? std::string() : logs.back();
}

}  // namespace tolvar

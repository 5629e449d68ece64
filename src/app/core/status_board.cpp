#include "app/core/status_board.hpp"

#include "support/process_log.hpp"

namespace tolvar {

void StatusBoard::attach(ShellContext* ctx) { ctx_ = ctx; }

void StatusBoard::close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    sendsDone_.wait(lock, [&] { return sending_ == 0; });
}

void StatusBoard::publish(Notice notice) {
    if (notice.empty() || !ctx_) return;
    {
        std::lock_guard lock(mu_);
        // Log lines still go out while the shell tears down (it is still there until shutdown
        // has returned, and nothing runs after that); status changes do not.
        if (closed_ && notice.event != "app:log") return;
        ++sending_;
    }
    ctx_->emit(notice.event, std::move(notice.payload));
    {
        std::lock_guard lock(mu_);
        --sending_;
    }
    sendsDone_.notify_all();
}

Notice StatusBoard::statusNotice(const char* word, const std::string& url, const std::string& data) {
    status_ = word;
    // The message belongs to the failure: the next word, whatever it is, ends it.
    error_ = std::string_view(word) == status::Error ? data : std::string();
    return Notice{"tunnel:status", {{"status", word}, {"url", url}, {"data", data}}};
}

void StatusBoard::addLog(const std::string& message) {
    processLog(message);
    {
        std::lock_guard lock(mu_);
        logs_.push_back(message);
        while (logs_.size() > kMaxLogEntries) logs_.pop_front();
    }
    publish(Notice{"app:log", message});
}

void StatusBoard::setError(const std::string& message) {
    Notice n;
    {
        std::lock_guard lock(mu_);
        n = statusNotice(status::Error, "", message);
    }
    publish(std::move(n));
}

void StatusBoard::setDownloading(const std::string& what) {
    Notice n;
    {
        std::lock_guard lock(mu_);
        downloadingWhat_ = what;
        downloadProgress_ = 0;
        n = statusNotice(status::Downloading, what, "");
    }
    publish(std::move(n));
}

void StatusBoard::setProgress(double percent) {
    {
        std::lock_guard lock(mu_);
        downloadProgress_ = percent;
    }
    publish(Notice{"tunnel:download", percent});
}

void StatusBoard::downloadFinished() {
    std::lock_guard lock(mu_);
    downloadProgress_ = 0;
    downloadingWhat_.clear();
}

Notice StatusBoard::startingNotice() {
    std::lock_guard lock(mu_);
    return statusNotice(status::Starting, "", "");
}

Notice StatusBoard::warmingUpNotice(const std::string& url) {
    std::lock_guard lock(mu_);
    tunnelURL_ = url;
    return statusNotice(status::WarmingUp, url, "");
}

Notice StatusBoard::connectedNotice(const std::optional<std::string>& code, const std::optional<std::string>& pageCode) {
    std::lock_guard lock(mu_);
    if (code) qrCodeData_ = *code;
    if (pageCode) chatPageCode_ = *pageCode;
    Notice n = statusNotice(status::Connected, tunnelURL_, code.value_or(""));
    n.payload["pageData"] = pageCode.value_or("");
    return n;
}

Notice StatusBoard::disconnectedNotice() {
    std::lock_guard lock(mu_);
    return statusNotice(status::Disconnected, "", "");
}

void StatusBoard::setWarmingUpForSwap() {
    Notice n;
    {
        std::lock_guard lock(mu_);
        n = statusNotice(status::WarmingUp, "", "");
    }
    publish(std::move(n));
}

void StatusBoard::markStopped() {
    std::lock_guard lock(mu_);
    status_ = status::Stopped;
    error_.clear();
}

Notice StatusBoard::reconnectedNotice(bool tunnelAlive) {
    std::lock_guard lock(mu_);
    if (tunnelURL_.empty() || status_ == status::Stopped) return {};
    if (!tunnelAlive) return statusNotice(status::Disconnected, "", "");
    Notice n = statusNotice(status::Connected, tunnelURL_, qrCodeData_);
    n.payload["pageData"] = chatPageCode_;
    return n;
}

Notice StatusBoard::newCodeNotice(const std::string& code, const std::string& pageCode) {
    std::lock_guard lock(mu_);
    qrCodeData_ = code;
    chatPageCode_ = pageCode;
    if (status_ != status::Connected) return {};
    Notice n = statusNotice(status::Connected, tunnelURL_, qrCodeData_);
    n.payload["pageData"] = chatPageCode_;
    return n;
}

Notice StatusBoard::llamaNotice(const char* word, const std::string& message) {
    std::lock_guard lock(mu_);
    llamaStatus_ = word;
    llamaMessage_ = message;
    return Notice{"llama:status", {{"status", word}, {"message", message}}};
}

void StatusBoard::sayAboutLlama(const std::string& message) {
    Notice notice;
    {
        std::lock_guard lock(mu_);
        notice = Notice{"llama:status", {{"status", llamaStatus_}, {"message", message}}};
    }
    publish(std::move(notice));
}

void StatusBoard::markLlamaStopped() {
    std::lock_guard lock(mu_);
    llamaStatus_ = llama::Stopped;
    llamaMessage_.clear();
}

std::string StatusBoard::llamaStatus() const {
    std::lock_guard lock(mu_);
    return llamaStatus_;
}

LlamaReport StatusBoard::llamaReport() const {
    std::lock_guard lock(mu_);
    return LlamaReport{llamaStatus_, llamaMessage_};
}

nlohmann::json runtimeJson(const RuntimeInfo& info) {
    return {{"gpu", info.gpu},
            {"gpuLayers", info.gpuLayers},
            {"totalLayers", info.totalLayers},
            {"tokensPerSecond", info.tokensPerSecond},
            {"note", info.note}};
}

Notice StatusBoard::runtimeNotice() { return Notice{"app:runtime", runtimeJson(runtime_)}; }

void StatusBoard::setRuntimePlace(const std::string& gpu, int gpuLayers, int totalLayers) {
    Notice n;
    {
        std::lock_guard lock(mu_);
        runtime_.gpu = gpu;
        runtime_.gpuLayers = gpuLayers;
        runtime_.totalLayers = totalLayers;
        n = runtimeNotice();
    }
    publish(std::move(n));
}

void StatusBoard::setReplySpeed(double tokensPerSecond) {
    Notice n;
    {
        std::lock_guard lock(mu_);
        runtime_.tokensPerSecond = tokensPerSecond;
        n = runtimeNotice();
    }
    publish(std::move(n));
}

void StatusBoard::setRuntimeNote(const std::string& note) {
    Notice n;
    {
        std::lock_guard lock(mu_);
        runtime_.note = note;
        n = runtimeNotice();
    }
    publish(std::move(n));
}

RuntimeInfo StatusBoard::runtime() const {
    std::lock_guard lock(mu_);
    return runtime_;
}

void StatusBoard::modelLoading(const std::string& name) { publish(Notice{"app:modelLoading", name}); }

void StatusBoard::modelLoaded(const std::string& name) { publish(Notice{"app:modelLoaded", name}); }

void StatusBoard::setUpdateRequired(const std::string& message) {
    {
        std::lock_guard lock(mu_);
        updateRequired_ = true;
        updateRequiredMsg_ = message;
    }
    publish(Notice{"app:updateRequired", message});
}

UpdateCheckResult StatusBoard::updateRequired() const {
    std::lock_guard lock(mu_);
    return UpdateCheckResult{updateRequired_, updateRequiredMsg_};
}

std::string StatusBoard::status() const {
    std::lock_guard lock(mu_);
    return status_;
}

std::string StatusBoard::error() const {
    std::lock_guard lock(mu_);
    return error_;
}

std::string StatusBoard::qrCode() const {
    std::lock_guard lock(mu_);
    return qrCodeData_;
}

std::string StatusBoard::chatPageCode() const {
    std::lock_guard lock(mu_);
    return chatPageCode_;
}

double StatusBoard::downloadProgress() const {
    std::lock_guard lock(mu_);
    return downloadProgress_;
}

std::string StatusBoard::downloadingWhat() const {
    std::lock_guard lock(mu_);
    return downloadingWhat_;
}

std::string StatusBoard::latestLog() const {
    std::lock_guard lock(mu_);
    return logs_.empty() ? std::string() : logs_.back();
}

std::string StatusBoard::publicURL() const {
    std::lock_guard lock(mu_);
    return tunnelURL_;
}

std::vector<std::string> StatusBoard::logLines() const {
    std::lock_guard lock(mu_);
    return {logs_.begin(), logs_.end()};
}

}  // namespace tolvar

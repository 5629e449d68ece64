// The two copy loops: the model download (resumable_download.*), one at a time, retried and
// cancellable; and a plain copy of an open body into an open file (release archives).
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/provisioning/download_record.hpp"
#include "app/provisioning/download_report.hpp"
#include "app/provisioning/download_retry.hpp"
#include "app/provisioning/provisioner.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"

namespace tolvar {
namespace {

constexpr std::size_t kArchiveChunk = 32 * 1024;

// Only one model is ever fetched: a partial file of another name is a variant no longer wanted,
// gigabytes the user would never get back.
void removeOtherPartials(const std::string& dir, const std::string& keep) {
    std::vector<std::string> names;
    if (!listDirSorted(dir, names)) return;
    const std::string keepRecord = baseName(downloadRecordPath(keep));
    for (const auto& name : names) {
        const bool partial = endsWith(toLower(name), ".part") || isDownloadRecordName(name);
        if (!partial || name == baseName(keep) || name == keepRecord) continue;
        std::string path = joinPath(dir, name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        ::unlink(path.c_str());
    }
}

}  // namespace

// Takes the one download slot for `part`: a download still running is cancelled and waited for,
// so that two never write the same folder's partial files. False once shutdown has begun.
bool Provisioner::claimDownload(const std::string& part, const std::shared_ptr<Cancellation>& cancel) {
    std::unique_lock lock(mu_);
    while (downloadRunning_ && !closed_) {
        std::shared_ptr<Cancellation> running = std::exchange(downloadCancel_, nullptr);
        downloadPartPath_.clear();
        if (running) {
            lock.unlock();
            running->cancel();
            lock.lock();
            continue;
        }
        downloadEnded_.wait(lock);
    }
    if (closed_) return false;
    downloadRunning_ = true;
    downloadCancel_ = cancel;
    downloadPartPath_ = part;
    return true;
}

void Provisioner::releaseDownload(const std::string& part) {
    {
        std::lock_guard lock(mu_);
        downloadRunning_ = false;
        if (downloadPartPath_ == part) {
            downloadCancel_ = nullptr;
            downloadPartPath_.clear();
        }
    }
    downloadEnded_.notify_all();
}

Status Provisioner::downloadFileWithProgress(const std::string& url, const std::string& dest, const ExpectedFile& expected) {
    const std::string part = dest + ".part";
    auto cancel = std::make_shared<Cancellation>();
    // Shutdown may already have cancelled whatever was registered: start nothing new.
    if (!claimDownload(part, cancel)) return fail("download cancelled");
    struct Release {
        Provisioner& self;
        const std::string& part;
        ~Release() { self.releaseDownload(part); }
    } release{*this, part};

    removeOtherPartials(dirName(dest), part);
    ResumableDownload transfer({.url = url, .dest = dest, .sha256 = expected.sha256, .expectedSize = expected.size},
                               board_, settings_.timings, freeSpace_, *cancel);
    if (auto done = retryPassingFailures("Download of " + baseName(dest), settings_.timings, *cancel, board_,
                                         [&] { return transfer.attempt(); });
        !done) {
        return done;
    }
    if (cancel->cancelled()) return fail("download cancelled");
    if (auto finished = transfer.finish(); !finished) return finished;
    board_.downloadFinished();
    return {};
}

void Provisioner::cancelDownload() {
    std::shared_ptr<Cancellation> cancel;
    {
        std::lock_guard lock(mu_);
        cancel = std::exchange(downloadCancel_, nullptr);
        downloadPartPath_.clear();
    }
    if (cancel) cancel->cancel();
}

std::string Provisioner::downloadPartPath() const {
    std::lock_guard lock(mu_);
    return downloadPartPath_;
}

void Provisioner::shutdown() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    downloadEnded_.notify_all();
    stop_.cancel();
    cancelDownload();
}

Status Provisioner::downloadWithProgress(http::Body& src, int dstFd, int64_t total, bool* readFailed) {
    std::vector<char> buffer(kArchiveChunk);
    ProgressPace progress(board_, total);
    int64_t received = 0;
    while (true) {
        auto n = src.read(buffer);
        if (!n) {
            if (readFailed) *readFailed = true;
            return std::unexpected(n.error());
        }
        if (*n == 0) return {};
        if (auto written = writeAll(dstFd, buffer.data(), *n, ""); !written) return written;
        received += static_cast<int64_t>(*n);
        progress.received(received);
    }
}

}  // namespace tolvar

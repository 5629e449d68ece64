#include "app/provisioning/download_report.hpp"

#include <cmath>
#include <cstdio>

#include "app/core/status_board.hpp"

namespace tolvar {
namespace {

constexpr double kGiB = 1073741824.0;
constexpr double kMiB = 1048576.0;

std::string format(const char* fmt, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

// "45 s", "1 min 30 s", "2 min", "1 h 5 min".
std::string duration(double secondsLeft) {
    auto s = static_cast<int64_t>(std::ceil(secondsLeft));
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) {
        std::string text = std::to_string(s / 60) + " min";
        return s % 60 ? text + " " + std::to_string(s % 60) + " s" : text;
    }
    auto minutes = (s + 30) / 60;  // to the nearest minute: seconds mean nothing an hour ahead
    std::string text = std::to_string(minutes / 60) + " h";
    return minutes % 60 ? text + " " + std::to_string(minutes % 60) + " min" : text;
}

// The page redraws on every progress event; more than this many a second only costs the download
// its speed.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

}  // namespace

void ProgressPace::received(int64_t bytes) {
    if (total_ <= 0) return;
    auto now = std::chrono::steady_clock::now();
    if (bytes < total_ && now - last_ < kProgressInterval) return;
    last_ = now;
    board_.setProgress(static_cast<double>(bytes) / static_cast<double>(total_) * 100.0);
}

std::string describeDownloadRate(int64_t done, int64_t total, double bytesPerSecond) {
    std::string text = "Downloaded " + format("%.1f", static_cast<double>(done) / kGiB);
    if (total > 0) text += " of " + format("%.1f", static_cast<double>(total) / kGiB);
    double mib = bytesPerSecond / kMiB;
    text += " GB, " + format(mib >= 10 || mib == 0 ? "%.0f" : "%.1f", mib) + " MB/s";
    if (total > 0 && bytesPerSecond > 0 && done < total) {
        text += ", about " + duration(static_cast<double>(total - done) / bytesPerSecond) + " left";
    }
    return text;
}

RateReport::RateReport(StatusBoard& board, std::chrono::milliseconds interval) : board_(board), interval_(interval) {}

void RateReport::at(int64_t done, int64_t total) {
    if (total > 0 && done >= total) return;  // finished: the page's 100 % says it all
    auto now = Clock::now();
    // The first bytes, or a download that started over: measure from here.
    if (doneSince_ < 0 || done < doneSince_) {
        since_ = now;
        doneSince_ = done;
        return;
    }
    auto elapsed = now - since_;
    if (elapsed < interval_) return;
    double seconds = std::chrono::duration<double>(elapsed).count();
    board_.addLog(describeDownloadRate(done, total, static_cast<double>(done - doneSince_) / seconds));
    since_ = now;
    doneSince_ = done;
}

}  // namespace tolvar

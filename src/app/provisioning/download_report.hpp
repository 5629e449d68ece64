#pragma once
// What a download reports while it runs: the percentage to the page, at the pace people read
// it, and for long downloads a line in the log every few seconds with the speed and the time
// left (the page shows only the percentage). One thread each.
#include <chrono>
#include <cstdint>
#include <string>

namespace tolvar {

class StatusBoard;

// Reports progress at most once per tenth of a second, and always the end.
class ProgressPace {
public:
    ProgressPace(StatusBoard& board, int64_t total) : board_(board), total_(total) {}
    // `bytes` of the total are on disk now; nothing when the total is unknown.
    void received(int64_t bytes);

private:
    StatusBoard& board_;
    int64_t total_;
    std::chrono::steady_clock::time_point last_{};
};

// "Downloaded 1.2 of 4.5 GB, 38 MB/s, about 1 min 30 s left"; without a known total
// "Downloaded 1.2 GB, 38 MB/s"; without speed no time left. GB and MB are 2^30 and 2^20 bytes.
std::string describeDownloadRate(int64_t done, int64_t total, double bytesPerSecond);

// Logs describeDownloadRate once per interval, the speed taken over that interval; nothing for
// a download that ends within the first one. One thread.
class RateReport {
public:
    RateReport(StatusBoard& board, std::chrono::milliseconds interval);
    // `done` bytes of `total` (0 or less: unknown) are on disk now.
    void at(int64_t done, int64_t total);

private:
    using Clock = std::chrono::steady_clock;
    StatusBoard& board_;
    std::chrono::milliseconds interval_;
    Clock::time_point since_;
    int64_t doneSince_ = -1;
};

}  // namespace tolvar

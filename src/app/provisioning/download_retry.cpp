#include "app/provisioning/download_retry.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "support/cancellation.hpp"

namespace tolvar {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string seconds(milliseconds pause) {
    if (pause.count() % 1000 == 0) return std::to_string(pause.count() / 1000) + " s";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g s", static_cast<double>(pause.count()) / 1000.0);
    return buf;
}

}  // namespace

bool isPassingStatus(long status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

Status retryPassingFailures(const std::string& what, const Timings& timings, const Cancellation& stop,
                            StatusBoard& board, const std::function<TryOutcome()>& attempt) {
    milliseconds pause = timings.downloadRetryFirstPause;
    Clock::time_point since{};  // the first failure of the current run of failures
    bool failing = false;
    while (true) {
        if (stop.cancelled()) return fail("download cancelled");
        TryOutcome outcome = attempt();
        if (outcome.kind == TryOutcome::Kind::Done) return {};
        if (outcome.kind == TryOutcome::Kind::Failed || stop.cancelled()) return std::unexpected(outcome.error);

        auto now = Clock::now();
        if (!failing || outcome.progressed) {
            failing = true;
            since = now;
            pause = timings.downloadRetryFirstPause;
        }
        auto left = timings.downloadRetryLimit - std::chrono::duration_cast<milliseconds>(now - since);
        if (left <= milliseconds::zero()) return std::unexpected(outcome.error);
        milliseconds wait = std::min(pause, left);
        board.addLog(what + " failed (" + outcome.error.text() + "); trying again in " + seconds(wait));
        if (!stop.sleepFor(wait)) return fail("download cancelled");
        pause = std::min(pause * 2, timings.downloadRetryLongestPause);
    }
}

}  // namespace tolvar

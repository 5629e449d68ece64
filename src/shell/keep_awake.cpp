#include "shell/keep_awake.hpp"

#ifdef __APPLE__
#include "shell/mac_activity.hpp"
#else
#include "shell/logind_inhibitor.hpp"
#endif

namespace tolvar::shell {

bool hostStaysAwake(std::string_view status) {
    // "disconnected" is not an end: the tunnel client is restarted until the network is back.
    return status != "error" && status != "stopped";
}

#ifdef __APPLE__
KeepAwake::KeepAwake(LogLine) { hold(true); }
#else
KeepAwake::KeepAwake(LogLine log) : logind_(std::make_unique<LogindInhibitor>(std::move(log))) { hold(true); }
#endif

KeepAwake::~KeepAwake() { hold(false); }

void KeepAwake::followTunnelStatus(std::string_view status) {
    if (!over_) hold(hostStaysAwake(status));
}

void KeepAwake::letGo() {
    over_ = true;
    hold(false);
}

void KeepAwake::hold(bool want) {
    // Statuses that keep it come one after another: still one assertion, one inhibitor.
    if (want == held_) return;
    held_ = want;
#ifdef __APPLE__
    if (want) {
        activity_ = beginWorkActivity();
    } else {
        endWorkActivity(activity_);
        activity_ = nullptr;
    }
#else
    logind_->want(want);
#endif
}

}  // namespace tolvar::shell

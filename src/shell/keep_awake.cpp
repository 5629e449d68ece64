#include "shell/keep_awake.hpp"

#ifdef __APPLE__
#include "shell/mac_activity.hpp"
#endif

namespace tolvar::shell {

bool hostStaysAwake(std::string_view status) {
    // "disconnected" is not an end: the tunnel client is restarted until the network is back.
    return status != "error" && status != "stopped";
}

KeepAwake::KeepAwake() { hold(true); }

KeepAwake::~KeepAwake() { hold(false); }

void KeepAwake::followTunnelStatus(std::string_view status) {
    if (!updateRequired_) hold(hostStaysAwake(status));
}

void KeepAwake::updateRequired() {
    updateRequired_ = true;
    hold(false);
}

void KeepAwake::hold(bool want) {
    // Statuses that keep it come one after another: still one assertion.
    if (want == held_) return;
    held_ = want;
#ifdef __APPLE__
    if (want) {
        activity_ = beginWorkActivity();
    } else {
        endWorkActivity(activity_);
        activity_ = nullptr;
    }
#endif
}

}  // namespace tolvar::shell

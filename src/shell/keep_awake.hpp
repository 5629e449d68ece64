#pragma once
// From start-up on the app works for the phone: it downloads gigabytes, installs, starts and
// swaps the model, and serves requests through the tunnel. None of that may nap (App Nap
// throttles a covered window's process) or stop at idle sleep (which also drops the tunnel), so
// the host is kept awake from the moment the window exists, through every status in which work
// is under way or the tunnel is up or coming back. Only where nothing more will happen by itself
// is it let go: an "error" or "stopped" status, or the update screen (the app starts nothing).
// KeepAwake follows the events as the shell forwards them to the page and holds a macOS activity
// assertion while `hostStaysAwake` says so; elsewhere it only keeps the flag.
//
// GUI thread only.
#include <string_view>

namespace tolvar::shell {

// Whether the host must stay awake while the overall status is `status`.
bool hostStaysAwake(std::string_view status);

class KeepAwake {
public:
    KeepAwake();  // held at once: start-up is already work
    ~KeepAwake();
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

    // The `status` member of a "tunnel:status" event.
    void followTunnelStatus(std::string_view status);
    // "app:updateRequired": the page shows the update screen for good and nothing runs.
    void updateRequired();
    bool held() const { return held_; }

private:
    void hold(bool want);

    bool held_ = false;
    bool updateRequired_ = false;
    void* activity_ = nullptr;  // macOS: the activity's token
};

}  // namespace tolvar::shell

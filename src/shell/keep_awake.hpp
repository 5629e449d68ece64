#pragma once
// From start-up on the app works for the phone: it downloads gigabytes, installs, starts and
// swaps the model, and serves requests through the tunnel. None of that may nap (App Nap
// throttles a covered window's process) or stop at idle sleep (which also drops the tunnel), so
// the host is kept awake from the moment the window exists, through every status in which work
// is under way or the tunnel is up or coming back. Only where nothing more will happen by itself
// is it let go: an "error" or "stopped" status, the update screen (the app starts nothing), and
// quit. KeepAwake follows the events as the shell forwards them to the page and, while
// `hostStaysAwake` says so, holds a macOS activity assertion (mac_activity.hpp) or, elsewhere,
// a sleep inhibitor from systemd-logind (logind_inhibitor.hpp).
//
// GUI thread only.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tolvar::shell {

class LogindInhibitor;

// Whether the host must stay awake while the overall status is `status`.
bool hostStaysAwake(std::string_view status);

class KeepAwake {
public:
    using LogLine = std::function<void(const std::string&)>;
    // Held at once: start-up is already work. `log` is the app's log, for the one line that says
    // the machine may sleep when it cannot be kept awake (Linux without logind).
    explicit KeepAwake(LogLine log = {});
    ~KeepAwake();
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

    // The `status` member of a "tunnel:status" event.
    void followTunnelStatus(std::string_view status);
    // "app:updateRequired": the page shows the update screen for good and nothing runs.
    void updateRequired() { letGo(); }
    // The app quits: let go before shutdown's waits, whatever status comes after.
    void quit() { letGo(); }
    // Whether the host is meant to stay awake now (on Linux the lock may still be on its way).
    bool held() const { return held_; }

private:
    void letGo();
    void hold(bool want);

    bool held_ = false;
    bool over_ = false;  // the update screen or quit: no status changes it any more
#ifdef __APPLE__
    void* activity_ = nullptr;  // the activity's token
#else
    std::unique_ptr<LogindInhibitor> logind_;
#endif
};

}  // namespace tolvar::shell

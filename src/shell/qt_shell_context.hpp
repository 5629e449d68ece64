#pragma once
// The backend's handle on the shell: events go to the page, dropped files to the registered
// handler.
#include <mutex>
#include <string>
#include <vector>

#include "app/shell_context.hpp"
#include "shell/keep_awake.hpp"
#include "shell/page_bridge.hpp"

namespace tolvar::shell {

// Thread-safe: emit() and onFileDrop() may be called from any thread. Events from one thread
// reach the page in the order they were emitted. The status events also decide, in that order,
// whether the host is kept awake (keep_awake.hpp); it is from the moment the context exists.
class QtShellContext : public ShellContext {
public:
    // The bridge must outlive every emit (the shell never destroys it while the process runs).
    // `log` is the app's log, for the shell's own lines (empty: the process log). GUI thread.
    QtShellContext(PageBridge* bridge, KeepAwake::LogLine log);

    void emit(std::string_view event, nlohmann::json payload) override;
    void onFileDrop(FileDropHandler handler) override;

    // The registered handler (empty until one is registered). Thread-safe.
    FileDropHandler dropHandler() const;

    // Whether the host is being kept awake for the app's work. GUI thread.
    bool keepsHostAwake() const { return keepAwake_.held(); }
    // The app quits, or the window goes: the host is let go for good. GUI thread.
    void quitting() { keepAwake_.quit(); }

private:
    void shellLog(const std::string& line);  // GUI thread

    PageBridge* const bridge_;
    // GUI thread only. The app's log sends its lines to the page only once the app has attached
    // this context, which the first event proves (and, through the event queue, orders before
    // any line logged from here); a line of the shell's from before then waits for it, so that
    // the page hears it too.
    KeepAwake::LogLine log_;
    bool appAttached_ = false;
    std::vector<std::string> waitingLines_;
    KeepAwake keepAwake_;  // after what its first line may need; GUI thread only
    mutable std::mutex mu_;
    FileDropHandler drop_;
};

}  // namespace tolvar::shell

#pragma once
// The backend's handle on the shell: events go to the page, dropped files to the registered
// handler.
#include <mutex>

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
    explicit QtShellContext(PageBridge* bridge) : bridge_(bridge) {}

    void emit(std::string_view event, nlohmann::json payload) override;
    void onFileDrop(FileDropHandler handler) override;

    // The registered handler (empty until one is registered). Thread-safe.
    FileDropHandler dropHandler() const;

    // Whether the host is being kept awake for the app's work. GUI thread.
    bool keepsHostAwake() const { return keepAwake_.held(); }

private:
    PageBridge* const bridge_;
    KeepAwake keepAwake_;  // GUI thread only
    mutable std::mutex mu_;
    FileDropHandler drop_;
};

}  // namespace tolvar::shell

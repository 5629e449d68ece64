// Program entry: the application record, the window it asks for, and a clean, quick exit
// (status 1 when the shell could not run).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "app/orchestration/app.hpp"
#include "shell/app_window.hpp"
#include "shell/run_shell.hpp"
#include "support/process_log.hpp"

int main(int argc, char** argv) {
    // Where standard error goes nowhere (an app opened from Finder), the log file is what "see
    // logs" means. Never closed: lines may still arrive from tasks while the process ends.
    if (std::string dir = tolvar::platformLogDir(); !dir.empty()) {
        if (auto log = tolvar::RotatingLog::open(dir, "Tolvar", {})) tolvar::attachLogFile(log->release());
    }
    // Never destroyed: background tasks may still be using it when the process ends.
    auto* app = new tolvar::App();
    int status = 0;
    std::string failure;
    try {
        if (auto ran = tolvar::shell::runShell(tolvar::shell::appWindowSettings(app), argc, argv); !ran) {
            failure = ran.error().text();
        }
    } catch (const std::exception& e) {
        // A fault that leaves the window gone ends the app as a failure does, not as an abort.
        failure = e.what();
        if (failure.empty()) failure = "an unexpected fault";
    } catch (...) {
        failure = "an unexpected fault";
    }
    if (!failure.empty()) {
        tolvar::writeStandardError("Error: " + failure + "\n");
        status = 1;  // whoever started us (a script, launchd) sees the failure, not only the line
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Ends without running static destructors or atexit handlers, which could race tasks that
    // are still running. (std::quick_exit would do the same, but the macOS 14 SDK lacks it, and a
    // binary built with the macOS 15 SDK that calls it does not load on macOS 13 or 14.)
    std::_Exit(status);
}

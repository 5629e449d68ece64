// Program entry: the application record, the window it asks for, and a clean, quick exit.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "app/app.hpp"
#include "shell/app_window.hpp"
#include "shell/run_shell.hpp"

int main(int argc, char** argv) {
    // Never destroyed: background tasks may still be using it when the process ends.
    auto* app = new tolvar::App();
    if (auto ran = tolvar::shell::runShell(tolvar::shell::appWindowSettings(app), argc, argv); !ran) {
        const std::string line = "Error: " + ran.error().text() + "\n";
        [[maybe_unused]] ssize_t n = write(STDERR_FILENO, line.data(), line.size());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Ends without running static destructors, which could race tasks that are still running.
    std::quick_exit(0);
}

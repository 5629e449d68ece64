// install_until STEP [vulkan]: installs this platform's llama.cpp release (its Vulkan build when
// asked) as the app's pipeline does (the settings come from the environment) and kills itself
// with SIGKILL the moment the install reaches STEP ("entry NAME", "unpacked", "moved aside",
// "renamed"): a quit at that moment, with no clean-up of any kind. Exits 0 when the install ended
// without reaching STEP, 1 on an error.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/orchestration/app.hpp"
#include "app/core/settings.hpp"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    const bool vulkan = argc == 3 && std::string(argv[2]) == "vulkan";
    const std::string stopAt = argv[1];
    auto* app = new tolvar::App(tolvar::Settings::fromEnvironment());
    app->provisioning.setInstallObserver([&](const std::string& step) {
        if (step == stopAt) ::kill(::getpid(), SIGKILL);
    });
    auto installed =
        app->provisioning.downloadLlamaServer(vulkan ? tolvar::LlamaBuild::Vulkan : tolvar::LlamaBuild::Standard);
    if (!installed) {
        std::fprintf(stderr, "install_until: %s\n", installed.error().text().c_str());
        return 1;
    }
    return 0;
}

// The CPU build taking over from llama.cpp's Vulkan build, once the accelerator has decided it
// does (accelerator.hpp: which words of the server, once per run, and the note that keeps the
// decision for later starts on the same GPU). The CPU build is installed while the Vulkan one
// keeps serving (it runs on the CPU too), then takes its place like a dropped model, with the
// same model.
#include "app/orchestration/app.hpp"
#include "app/provisioning/data_dir.hpp"

namespace tolvar {

bool App::fallBackToCpuBuild(const std::string& reason) {
    if (!accelerator.takeOver(reason)) return false;
    const uint64_t ticket = server.takeSwapTicket();
    return tasks_.spawn([this, ticket] {
        bool installed = installedLlamaBuild(getLlamaServerPath(LlamaBuild::Standard)) == LlamaBuild::Standard;
        if (!installed) {
            auto done = provisioning.downloadLlamaServer(LlamaBuild::Standard);
            if (stopping()) return;
            if (!done) board.addLog("ERROR downloading llama.cpp: " + done.error().text() + "; keeping the Vulkan build");
            installed = done.has_value();
        }
        if (installed) {
            accelerator.keepCpuBuild();
        } else {
            // A Vulkan build that reported no GPU serves on the CPU as it is; one whose backend did
            // not start is started again, with the restart budget of any start.
            const std::string word = board.llamaStatus();
            if (word != llama::Stopped && word != llama::Error) return;
        }
        // A model dropped meanwhile restarts the server with the CPU build itself.
        if (!server.acceptSwap(ticket)) return;
        if (server.restartWith(server.modelPath(), ticket) == ModelServer::SwapOutcome::Started && installed) {
            board.addLog("llama-server restarted with llama.cpp's CPU build");
        }
    });
}

}  // namespace tolvar

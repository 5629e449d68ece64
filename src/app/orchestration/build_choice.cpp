// The fallback from llama.cpp's Vulkan build to its CPU build, once per run: the Vulkan build
// said, while loading, that it found no usable GPU or that its GPU backend did not start. Only
// those reasons are about the GPU: a model that does not load fails on any build, and GPU memory
// that ran out is the supervisor's to retry with fewer layers. The CPU build is installed while
// the Vulkan one keeps serving (it runs on the CPU too), then takes its place like a dropped
// model, with the same model. A note in the install folder names the GPU it failed on, so later
// starts on the same GPU keep the CPU build instead of trying the Vulkan one again; a decision
// kept for later starts is said on the page too, not only in the log.
#include "app/orchestration/app.hpp"
#include "app/provisioning/data_dir.hpp"
#include "support/files.hpp"

namespace tolvar {
namespace {

constexpr const char* kVulkanFailedNote = ".vulkan-failed";

std::string vulkanFailedNote() {
    auto platform = hostPlatform().value_or(Platform::LinuxX64);
    return joinPath(joinPath(getAppDataDir(), llamaAsset(platform, Settings{}).folder), kVulkanFailedNote);
}

}  // namespace

LlamaBuild App::wantedLlamaBuild() {
    if (!host.vulkanBuildWanted()) return LlamaBuild::Standard;
    const std::string note = vulkanFailedNote();
    auto failedOn = readSmallFile(note, 4096);
    auto gpu = host.vulkanDevice();
    if (failedOn && gpu && failedOn->substr(0, failedOn->find('\n')) == gpu->name &&
        installedLlamaBuild(getLlamaServerPath(LlamaBuild::Standard)) == LlamaBuild::Standard) {
        host.giveUpVulkan();
        board.addLog("Keeping llama.cpp's CPU build: its Vulkan build found no usable GPU here before (remove " + note +
                     " to try it again)");
        board.setRuntimeNote("The model runs on the CPU: llama.cpp's GPU build could not use " + gpu->name +
                             " at an earlier start. Remove " + note + " to try the GPU again.");
        return LlamaBuild::Standard;
    }
    return LlamaBuild::Vulkan;
}

bool App::fallBackToCpuBuild(const std::string& reason) {
    if (!host.giveUpVulkan()) return false;
    board.addLog("Falling back to llama.cpp's CPU build: " + reason);
    const uint64_t ticket = server.takeSwapTicket();
    const std::string gpu = host.vulkanDevice().value_or(GpuDevice{}).name;
    return tasks_.spawn([this, ticket, gpu] {
        bool installed = installedLlamaBuild(getLlamaServerPath(LlamaBuild::Standard)) == LlamaBuild::Standard;
        if (!installed) {
            auto done = provisioning.downloadLlamaServer(LlamaBuild::Standard);
            if (stopping()) return;
            if (!done) board.addLog("ERROR downloading llama.cpp: " + done.error().text() + "; keeping the Vulkan build");
            installed = done.has_value();
        }
        if (installed) {
            const std::string note = vulkanFailedNote();
            bool kept = false;
            if (auto file = ReplacementFile::create(note)) {
                const std::string text = gpu + "\n";
                kept = writeAll(file->fd(), text.data(), text.size(), note) && file->commit(0644).has_value();
            }
            if (kept) {
                board.setRuntimeNote("The model runs on the CPU from now on: llama.cpp's GPU build could not use " +
                                     gpu + ". Remove " + note + " to try the GPU again.");
            }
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

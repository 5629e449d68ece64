// Start-up and shutdown: how the owners are put together, what start-up clears away before the
// pipeline runs, and the order in which everything comes down.
#include "app/orchestration/app.hpp"
#include "app/orchestration/model_warmup.hpp"
#include "app/orchestration/tunnel_warmup.hpp"
#include "app/provisioning/data_dir.hpp"
#include "app/provisioning/model_move.hpp"
#include "app/provisioning/release_install.hpp"
#include "app/tunnel/connect_code.hpp"
#include "support/child_records.hpp"
#include "support/files.hpp"

namespace tolvar {

App::App(Settings s, std::optional<AcceleratorChoice> choice)
    : settings(std::move(s)),
      host({.program = {}, .loader = settings.vulkanLoader, .limit = settings.timings.gpuProbeLimit}),
      accelerator(choice ? std::move(*choice) : AcceleratorChoice::forThisMachine(settings.cpuBuildOnly), host, board),
      provisioning(settings, board),
      server(settings, board, accelerator),
      // The gateway's threads ask for these on every request or trim: answered from what the
      // server was launched with, never by probing the host.
      gateway(settings, board, [this] { return server.launchedCtxSize(); }, [this] { return server.port(); },
              [this] { return server.listeningPort(); }),
      tunnel(settings, board, [this] { return gateway.port(); }, gateway.linkKey(),
             [this](const std::string& url, const Cancellation& stop) { warmUp(url, stop); }),
      firstStartTicket_(server.takeSwapTicket()) {
    server.onVulkanBuildUnusable([this](const std::string& reason) { return fallBackToCpuBuild(reason); });
}

App::~App() { shutdown(nullptr); }

std::string App::chatLink() const {
    const std::string url = board.publicURL();
    return url.empty() ? std::string() : tunnel::chatLink(url, gateway.linkKey().current().key);
}

std::string App::chatPageLink() const {
    const std::string url = board.publicURL();
    return url.empty() ? std::string() : tunnel::chatPageLink(url, gateway.linkKey().current().key);
}

// Both warm-ups carry the newest key: "New link" may make one at any time.
void App::warmUp(const std::string& url, const Cancellation& stop) {
    board.addLog("Warming up model before showing QR...");
    warmupModel(gateway.port(), settings.timings, board, stop, gateway.linkKey().current().key);
    board.addLog("Warming up tunnel\u2026");
    warmupTunnel(url, gateway.linkKey().current().key, settings.timings, board, stop);
}

void App::startup(ShellContext* context) {
    board.attach(context);
    if (context) {
        context->onFileDrop([this](int x, int y, std::vector<std::string> paths) {
            handleFileDrop(x, y, std::move(paths));
        });
    }
    // A server or tunnel client that outlived an earlier run (its leash ended with it) holds a
    // port, memory and a public URL: it goes before anything of ours starts.
    for (const auto& left : endLeftoverChildren(getChildRecordsDir())) {
        board.addLog("Ended " + baseName(left.program) + " (pid " + std::to_string(left.pid) +
                     "), left running by an earlier run");
    }
    // Quit may come while the version fetch waits: it cancels the fetch, and nothing starts.
    if (runVersionGate(settings, board, &stop_) || stopping()) return;

    board.addLog("App starting...");
    removeInstallLeftovers(getAppDataDir());
#ifndef __APPLE__
    moveModelsFromOldLocation(board);
#endif
    cleanupPartialDownloads();
    std::string found = findExistingModel();
    server.setModelPath(found);
    board.addLog(found.empty() ? "No existing model found" : "Found existing model: " + found);

    {
        std::lock_guard lock(pipelineMu_);
        pipelineBegun_ = true;
    }
    runPipeline();
}

bool App::stopping() const { return shuttingDown_.load(); }

void App::shutdown(ShellContext*) {
    if (shuttingDown_.exchange(true)) return;
    // The page hears nothing from here on: the window is going away.
    board.close();
    tunnel.shutdown();
    gateway.shutdown();
    server.shutdown();
    host.shutdown();
    provisioning.shutdown();
    stop_.cancel();
    // The pipeline and the swaps end promptly now: whatever they wait for has been cancelled.
    tasks_.joinAll();
}

}  // namespace tolvar

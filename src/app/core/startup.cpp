// Start-up, the service pipeline and shutdown: the order in which everything comes up and down.
#include <thread>

#include "app/app.hpp"

namespace tolvar {

void App::startup(ShellContext* context) {
    ctx = context;
    if (ctx) {
        ctx->onFileDrop([this](int x, int y, std::vector<std::string> paths) {
            handleFileDrop(x, y, std::move(paths));
        });
    }
    // A true result ends start-up here, with no model scan and no service thread, though the drop
    // handler above is already registered.
    if (runVersionGate()) return;

    addLog("App starting...");
    cleanupPartialDownloads();
    std::string found = findExistingModel();
    {
        std::lock_guard lock(mu);
        modelPath = found;
    }
    addLog(found.empty() ? "No existing model found" : "Found existing model: " + found);

    // The pipeline can spend a long time downloading, so it gets its own thread and the shell's
    // hook returns at once.
    std::thread([this] { startServices(); }).detach();
}

// Reads the flag under the lock that shutdown() sets it under. startServices() asks between its
// long steps and gives up at the next check once shutdown has begun.
bool App::stopping() {
    std::lock_guard lock(mu);
    return shuttingDown;
}

void App::startServices() {
    addLog("Starting services...");

    std::string llamaPath = getLlamaServerPath();
    addLog("Checking for llama-server at: " + llamaPath);
    if (llamaPath.empty()) {
        addLog("llama-server not found, downloading...");
        setDownloading("llama.cpp");
        // A failure here ends the whole pipeline: neither the model nor the tunnel is tried.
        if (auto installed = downloadLlamaServer(); !installed) {
            addLog("ERROR downloading llama.cpp: " + installed.error().text());
            setError("Failed to download llama.cpp: " + installed.error().text());
            return;
        }
        addLog("llama.cpp downloaded successfully");
        addLog("llama-server path after download: " + getLlamaServerPath());
    }
    if (stopping()) return;

    auto model = ensureGemma3nModel();
    // A download cut off by shutdown is not a model failure worth reporting: stop here.
    if (stopping()) return;
    if (!model) {
        addLog("ERROR ensuring model: " + model.error().text());
        {
            std::lock_guard lock(mu);
            llamaStatus = llama::Error;
        }
        // Sent after the block above has released mu, so the lock is not held while the event goes
        // out.
        emitLlamaStatus(llama::Error, "Failed to prepare model: " + model.error().text());
    } else {
        addLog("Using model: " + *model);
        {
            std::lock_guard lock(mu);
            modelPath = *model;
        }
        clearQuarantine(getAppDataDir());
        if (stopping()) return;

        addLog("Starting llama server...");
        startLlamaServer();
        if (stopping()) return;

        addLog("Starting local proxy...");
        (void)startProxy();
        addLog("Exposing to internet\u2026");
    }
    if (stopping()) return;

    ensureCloudflaredAndStart();
}

// The flag goes up first, so that a pipeline still running stops at its next check instead of
// going on to start what is being stopped here. Then the public side goes before what it relies
// on: the tunnel, the proxy, and last the server behind the proxy.
void App::shutdown(ShellContext*) {
    {
        std::lock_guard lock(mu);
        shuttingDown = true;
    }
    stopTunnel();
    stopProxy();
    stopLlamaServer();
    cancelDownload();
}

}  // namespace tolvar

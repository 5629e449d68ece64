// The service pipeline: the stages from the llama.cpp build to the tunnel, each one finding its
// work in place when it is already done, so "Try again" reruns it whole; runs never overlap.
#include "app/orchestration/app.hpp"
#include "app/provisioning/data_dir.hpp"
#include "support/files.hpp"

namespace tolvar {

void App::TryAgain() {
    {
        std::lock_guard lock(pipelineMu_);
        if (!pipelineBegun_) return;
    }
    runPipeline();
}

bool App::runPipeline() {
    {
        std::lock_guard lock(pipelineMu_);
        if (stopping()) return false;
        // One run at a time: asked for during a run, the pipeline runs once more after it.
        if (pipelineRunning_) {
            pipelineAgain_ = true;
            return true;
        }
        pipelineRunning_ = true;
    }
    // Frees the pipeline for a later "Try again" when a run ends on an exception.
    struct Unfinished {
        App& app;
        bool done = false;
        ~Unfinished() {
            if (done) return;
            std::lock_guard lock(app.pipelineMu_);
            app.pipelineRunning_ = app.pipelineAgain_ = false;
        }
    };
    // Refused once shutdown has closed the group.
    if (!tasks_.spawn([this] {
            Unfinished runs{*this};
            do startServices();
            while (anotherRun());
            runs.done = true;
        })) {
        std::lock_guard lock(pipelineMu_);
        pipelineRunning_ = pipelineAgain_ = false;
        return false;
    }
    return true;
}

bool App::anotherRun() {
    std::lock_guard lock(pipelineMu_);
    // Decided with the end of the run in one step: a "Try again" that comes a moment later
    // starts a run of its own.
    if (!pipelineAgain_ || stopping()) {
        pipelineRunning_ = pipelineAgain_ = false;
        return false;
    }
    pipelineAgain_ = false;
    return true;
}

void App::startServices() {
    bool again;
    {
        std::lock_guard lock(pipelineMu_);
        again = pipelineRuns_++ > 0;
    }
    board.addLog("Starting services...");

    // Which llama.cpp build this machine runs is known once its GPU has been asked about.
    // (Not after shutdown: the probe is a child process.)
    const LlamaBuild build = stopping() ? LlamaBuild::Standard : accelerator.buildAtStart();
    std::string llamaPath = getLlamaServerPath(build);
    board.addLog("Checking for llama-server at: " + llamaPath);
    auto installedAs = installedLlamaBuild(llamaPath);
    if (llamaPath.empty() || (installedAs && *installedAs != build)) {
        board.addLog(llamaPath.empty() ? "llama-server not found, downloading..."
                                       : std::string("This machine now wants llama.cpp's ") +
                                             (build == LlamaBuild::Vulkan ? "Vulkan" : "CPU") + " build, downloading...");
        board.setDownloading("llama.cpp");
        if (auto installed = provisioning.downloadLlamaServer(build); !installed) {
            board.addLog("ERROR downloading llama.cpp: " + installed.error().text());
            // The build already installed is better than none.
            if (llamaPath.empty() || stopping()) {
                board.setError("Failed to download llama.cpp: " + installed.error().text());
                return;
            }
            board.addLog("Keeping the llama.cpp build already installed: " + llamaPath);
        } else {
            board.addLog("llama.cpp downloaded successfully");
            board.addLog("llama-server path after download: " + getLlamaServerPath(build));
        }
    }
    if (stopping()) return;

    auto model = provisioning.ensureGemma3nModel(server.modelPath());
    // A download cut off by shutdown is not a model failure worth reporting: stop here.
    if (stopping()) return;
    if (!model) {
        board.addLog("ERROR ensuring model: " + model.error().text());
        board.setLlamaStatus(llama::Error, "Failed to prepare model: " + model.error().text());
    } else {
        board.addLog("Using model: " + *model);
        clearQuarantine(getAppDataDir(), board);
        if (stopping()) return;

        board.addLog("Starting llama server...");
        if (server.startInTurn(*model, firstStartTicket_) == ModelServer::SwapOutcome::Superseded) {
            board.addLog("Keeping the dropped model: " + baseName(server.modelPath()));
            // Run again ("Try again"): the server of the model that stands may have ended or
            // given up since; it starts again, and one that is up is left alone. (Not on the
            // first run: the drop's own swap may be about to start it.)
            if (again) server.startUnlessRunning();
        }
    }
    if (stopping()) return;

    // The gateway runs even without a model: a model dropped later is served and published
    // through it. The tunnel publishes only a gateway that listens, never whatever else may hold
    // its port.
    board.addLog("Starting local proxy...");
    if (auto listening = gateway.startProxy(); !listening) {
        if (!stopping()) board.setError("Failed to start the local proxy: " + listening.error().text());
        return;
    }
    board.addLog("Exposing to internet\u2026");
    if (stopping()) return;

    ensureCloudflaredAndStart();
}

void App::ensureCloudflaredAndStart() {
    if (getCloudflaredPath().empty()) {
        board.setDownloading("cloudflared");
        if (auto installed = provisioning.downloadCloudflared(); !installed) {
            board.setError("Failed to download cloudflared: " + installed.error().text());
            return;
        }
        clearQuarantine(getAppDataDir(), board);
    }
    // On "Try again" the client that runs already stays, and says again where it stands: what
    // this run said meanwhile (a model download's "downloading") is over.
    if (!tunnel.startUnlessRunning()) tunnel.announceAfterSwap();
}

}  // namespace tolvar

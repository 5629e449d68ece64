#pragma once
// App: composes the owners below and runs start-up, the service pipeline and shutdown; the
// queries bound to the page read the status board.
//
// Owners, each with its own state, lock and threads (construction order; shutdown stops them
// in the reverse order of their starts, and they can be destroyed afterwards):
//   board        status words, log, download progress, public URL and code; sends every event
//   host         what the machine answers: memory, the GPU probes
//   accelerator  Metal, Vulkan or the CPU: the build, the launch plan, the fallback's decision
//   provisioning download engine, model selection, installers
//   server       the llama-server supervisor (restarts, swaps)
//   gateway      the proxy in front of the server
//   tunnel       the cloudflared supervisor (warm-ups, connect code, restarts)
// App itself owns the pipeline's and the swaps' threads.
//
// Thread safety: startup() and shutdown() are the shell's hooks, called once each from its
// threads; the queries and handleFileDrop may be called from any thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/core/version_gate.hpp"
#include "app/gateway/gateway.hpp"
#include "app/modelserver/accelerator.hpp"
#include "app/modelserver/host_probe.hpp"
#include "app/modelserver/supervisor.hpp"
#include "app/provisioning/provisioner.hpp"
#include "app/shell_context.hpp"
#include "app/tunnel/supervisor.hpp"
#include "support/cancellation.hpp"
#include "support/thread_group.hpp"

namespace tolvar {

class App {
public:
    // `accelerator`: the one to run on; none, this machine's (Metal on a Mac; elsewhere Vulkan,
    // or the CPU when the settings force its build).
    explicit App(Settings settings = Settings::fromEnvironment(),
                 std::optional<AcceleratorChoice> accelerator = std::nullopt);
    ~App();  // shuts down when the shell has not
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- start-up, pipeline, shutdown (startup.cpp, pipeline.cpp) --------------------------------------
    void startup(ShellContext* context);  // the shell's start-up hook
    void startServices();                 // the service pipeline; runs on a thread of App's
    // The shell's shutdown hook: no event from its start on; every child killed and reaped and
    // every thread joined before it returns. Later calls do nothing.
    void shutdown(ShellContext* context);
    bool stopping() const;
    void ensureCloudflaredAndStart();
    // "Try again": the pipeline once more on a thread of App's, so the stage that failed (a
    // download, an install, the server's start) is tried again without a restart; the stages
    // already done find their work in place, and a server or tunnel client that runs stays.
    // Returns at once. Asked for during a run, the pipeline runs once more after it (two runs
    // never overlap). Nothing happens before start-up has begun the first run (an outdated app
    // starts nothing), nor from shutdown on.
    void TryAgain();
    // ---- llama.cpp's builds on Linux (build_choice.cpp) ---------------------------
    // The accelerator decided that the CPU build takes over (Accelerator::takeOver, with
    // `reason`): it is installed and replaces the Vulkan build. Once per run (false for any later
    // call, and at shutdown); returns at once.
    bool fallBackToCpuBuild(const std::string& reason);

    // ---- dropped models (swap.cpp) --------------------------------------------------
    void handleFileDrop(int x, int y, std::vector<std::string> paths);  // returns at once
    void loadDroppedModel(const std::string& path);
    // The same for a drop that already holds its ticket (see ModelServer::takeSwapTicket).
    void loadDroppedModel(const std::string& path, uint64_t ticket);

    // ---- the queries bound to the page ----------------------------------------------------------
    UpdateCheckResult GetUpdateRequired() { return board.updateRequired(); }
    std::string GetStatus() { return board.status(); }
    std::string GetQRCode() { return board.qrCode(); }
    double GetDownloadProgress() { return board.downloadProgress(); }
    std::string GetDownloadingWhat() { return board.downloadingWhat(); }
    std::string GetLatestLog() { return board.latestLog(); }
    // What a page that loads later needs to tell the truth: the failure's message while the
    // status is "error", the model server's word and message, the chat page's code (the "Any
    // phone" view), where the model runs.
    std::string GetError() { return board.error(); }
    LlamaReport GetLlamaStatus() { return board.llamaReport(); }
    std::string GetChatPageQRCode() { return board.chatPageCode(); }
    RuntimeInfo GetRuntime() { return board.runtime(); }

    // ---- the link's actions, asked by the page through the shell ------------------------------
    // The chat link with the key ("<tunnel URL>/<key>/v1/chat/completions"), for the shell to
    // put on the clipboard itself: the page never sees the key but inside the code. Empty until
    // there is a public URL.
    std::string chatLink() const;
    // The chat page's address with the key ("<tunnel URL>/<key>/"), for the shell to put on the
    // clipboard while the page shows its code. Empty until there is a public URL.
    std::string chatPageLink() const;
    // A new key: the old link opens nothing from now on; the new code is shown at once.
    void NewLink() { tunnel.newLink(); }

    const Settings settings;
    StatusBoard board;
    HostProbe host;
    Accelerator accelerator;
    Provisioner provisioning;
    ModelServer server;
    gateway::Gateway gateway;
    Tunnel tunnel;

private:
    // Before a public URL's code is shown: the model through the gateway, then the tunnel
    // (startup.cpp). On the tunnel's warm-up worker.
    void warmUp(const std::string& url, const Cancellation& stop);

    // A dropped model that did not load: the one before it again (swap.cpp).
    void giveBackAfterFailedDrop(const std::string& name, uint64_t ticket);

    // The pipeline's start of the first model takes its turn among the drops with the oldest
    // ticket of all, so a model dropped before it is never replaced by it.
    const uint64_t firstStartTicket_;

    // Starts the pipeline on a thread of tasks_, or once more after the run under way; false
    // from shutdown on.
    bool runPipeline();
    // At the end of a run: whether another was asked for meanwhile (and, if not, the end).
    bool anotherRun();

    std::atomic<bool> shuttingDown_{false};
    std::mutex pipelineMu_;  // guards the four fields below
    bool pipelineBegun_ = false;    // start-up has started the pipeline once
    bool pipelineRunning_ = false;  // a run is under way
    bool pipelineAgain_ = false;    // one more run is asked for after it
    int pipelineRuns_ = 0;          // runs begun
    Cancellation stop_;  // ends the swaps' warm-ups at shutdown
    ThreadGroup tasks_;  // the pipeline and the swaps
};

}  // namespace tolvar

#pragma once
// App: composes the owners below and runs start-up, the service pipeline and shutdown; the six
// queries bound to the page read the status board.
//
// Owners, each with its own state, lock and threads (construction order; shutdown stops them
// in the reverse order of their starts, and they can be destroyed afterwards):
//   board        status words, log, download progress, public URL and code; sends every event
//   host         memory and GPU probing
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
#include <string>
#include <vector>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/core/version_gate.hpp"
#include "app/gateway/gateway.hpp"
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
    explicit App(Settings settings = Settings::fromEnvironment());
    ~App();  // shuts down when the shell has not
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- start-up, pipeline, shutdown (core/startup.cpp) --------------------------------------
    void startup(ShellContext* context);  // the shell's start-up hook
    void startServices();                 // the service pipeline; runs on a thread of App's
    // The shell's shutdown hook: no event from its start on; every child killed and reaped and
    // every thread joined before it returns. Later calls do nothing.
    void shutdown(ShellContext* context);
    bool stopping() const;
    void ensureCloudflaredAndStart();
    // ---- llama.cpp's builds on Linux (modelserver/build_fallback.cpp) ---------------------------
    // The build for this machine: Vulkan's where a Vulkan GPU is (asked once per run), unless
    // the Vulkan build failed on that GPU before.
    LlamaBuild wantedLlamaBuild();
    // The Vulkan build found no usable GPU or its GPU backend did not start: the CPU build is
    // installed and replaces it. Once per run (false for any later call, and at shutdown); returns at once.
    bool fallBackToCpuBuild(const std::string& reason);

    // ---- dropped models (modelserver/swap.cpp) --------------------------------------------------
    void handleFileDrop(int x, int y, std::vector<std::string> paths);  // returns at once
    void loadDroppedModel(const std::string& path);
    // The same for a drop that already holds its ticket (see ModelServer::takeSwapTicket).
    void loadDroppedModel(const std::string& path, uint64_t ticket);

    // ---- the six queries bound to the page ------------------------------------------------------
    UpdateCheckResult GetUpdateRequired() { return board.updateRequired(); }
    std::string GetStatus() { return board.status(); }
    std::string GetQRCode() { return board.qrCode(); }
    double GetDownloadProgress() { return board.downloadProgress(); }
    std::string GetDownloadingWhat() { return board.downloadingWhat(); }
    std::string GetLatestLog() { return board.latestLog(); }

    // ---- the link's actions, asked by the page through the shell ------------------------------
    // The chat link with the key ("<tunnel URL>/<key>/v1/chat/completions"), for the shell to
    // put on the clipboard itself: the page never sees the key but inside the code. Empty until
    // there is a public URL.
    std::string chatLink() const;
    // A new key: the old link opens nothing from now on; the new code is shown at once.
    void NewLink() { tunnel.newLink(); }

    const Settings settings;
    StatusBoard board;
    HostProbe host;
    Provisioner provisioning;
    ModelServer server;
    gateway::Gateway gateway;
    Tunnel tunnel;

private:
    // A dropped model that did not load: the one before it again (modelserver/swap.cpp).
    void giveBackAfterFailedDrop(const std::string& name, const std::string& previous, uint64_t ticket);

    // The pipeline's start of the first model takes its turn among the drops with the oldest
    // ticket of all, so a model dropped before it is never replaced by it.
    const uint64_t firstStartTicket_;
    std::atomic<bool> shuttingDown_{false};
    Cancellation stop_;  // ends the swaps' warm-ups at shutdown
    ThreadGroup tasks_;  // the pipeline and the swaps
};

}  // namespace tolvar

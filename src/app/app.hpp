#pragma once
// The App record: the one application record that every backend task shares.
//
// Locking: `mu` guards every field below it except `ctx` (written once by startup() before any
// task exists, read without the lock afterwards) and `timings` (set before start-up, then only
// read). `mu` is held only while fields are read or written: never across network, file or
// process work, sleeps, logging (addLog takes `mu` itself) or event sending. Every status change
// is made under `mu`, then `mu` is released, then the event is sent.
//
// Each operation says whether it is thread-safe. "Takes mu" means: call it without holding mu.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell_context.hpp"
#include "support/error.hpp"

namespace tolvar {

class ChildProcess;
namespace http {
class Body;
}
namespace gateway {
class ProxyServer;
}

// The version-gate verdict as the page receives it: {"needUpdate": bool, "message": string}.
struct UpdateCheckResult {
    bool NeedUpdate = false;
    std::string Message;
};

struct RamInfo {
    uint64_t total = 0;      // bytes; 0 when it could not be read
    uint64_t available = 0;  // bytes: free plus inactive pages
};

// Pauses and time limits. Defaults are the product's; tests shorten them before start-up.
struct Timings {
    std::chrono::milliseconds versionFetchLimit{10'000};
    std::chrono::milliseconds warmupPause{3'000};
    std::chrono::milliseconds warmupExchangeLimit{90'000};
    std::chrono::milliseconds swapPause{1'000};
    std::chrono::milliseconds tunnelWarmupLimit{90'000};
    std::chrono::milliseconds probeLimit{10'000};
    // A model or archive download that receives nothing for this long fails instead of hanging.
    std::chrono::milliseconds downloadStallLimit{60'000};
};

// Status words of `status`.
namespace status {
inline constexpr const char* Initializing = "initializing";
inline constexpr const char* Downloading = "downloading";
inline constexpr const char* Starting = "starting";
inline constexpr const char* WarmingUp = "warming_up";
inline constexpr const char* Connected = "connected";
inline constexpr const char* Disconnected = "disconnected";
inline constexpr const char* Error = "error";
inline constexpr const char* Stopped = "stopped";
}  // namespace status

// Status words of `llamaStatus`.
namespace llama {
inline constexpr const char* Stopped = "stopped";
inline constexpr const char* Starting = "starting";
inline constexpr const char* Running = "running";
inline constexpr const char* Error = "error";
inline constexpr const char* NoModel = "no_model";
}  // namespace llama

inline constexpr int kAppVersion = 1;
inline constexpr std::size_t kMaxLogEntries = 100;

struct App {
    // ---- fields -------------------------------------------------------------------------------
    ShellContext* ctx = nullptr;  // set once by startup(); read without the lock
    Timings timings;              // set before start-up; read without the lock

    std::mutex mu;
    std::shared_ptr<ChildProcess> tunnelCmd;
    std::shared_ptr<ChildProcess> llamaCmd;
    std::shared_ptr<gateway::ProxyServer> proxyServer;
    std::function<void()> downloadCancel;
    std::string downloadPartPath;
    std::string tunnelURL;
    std::string qrCodeData;
    std::string status = status::Initializing;
    std::string llamaStatus = llama::Stopped;
    int64_t targetPort = 8080;
    int64_t llamaPort = 8081;
    double downloadProgress = 0;
    std::string downloadingWhat;
    std::string modelPath;
    std::deque<std::string> logs;
    bool gpuAvailable = false;
    bool gpuChecked = false;
    std::string gpuName;
    bool updateRequired = false;
    std::string updateRequiredMsg;
    bool shuttingDown = false;  // set by shutdown(); the pipeline begins no stage after it

    // Dropped-model swap (modelserver/swap.cpp). Overlapping drops are serialised: each drop
    // takes a ticket from `swapTickets` in the order the shell reports them; `swapGeneration` is
    // the ticket of the newest drop accepted so far, and a swap holding an older ticket gives
    // way. `swapMu` is held by one swap from before it stops the old server until its new server
    // is launched (never taken while holding mu, never held across a warm-up). The two counters
    // are guarded by mu.
    std::mutex swapMu;
    uint64_t swapTickets = 0;
    uint64_t swapGeneration = 0;
    // Public tunnel (tunnel/supervisor.cpp), guarded by mu: true from the moment a URL line is
    // taken until its "connected" (or its giving up), so a swap that ends meanwhile leaves the
    // announcement to the tunnel instead of showing a code that is not built yet.
    bool tunnelCycleRunning = false;

    // ---- application core: state, events, log, queries (core/state.cpp) ----------------------
    // All thread-safe; each takes mu briefly.
    void addLog(const std::string& message);
    void setError(const std::string& message);
    void setDownloading(const std::string& what);
    void emitStatus(const std::string& status, const std::string& url, const std::string& data);
    void emitLlamaStatus(const std::string& status, const std::string& message);
    void emitDownloadProgress(double percent);
    // Sends an event when ctx is set; never call it while holding mu.
    void emit(std::string_view event, nlohmann::json payload);

    // The six queries bound to the page.
    UpdateCheckResult GetUpdateRequired();
    std::string GetStatus();
    std::string GetQRCode();
    double GetDownloadProgress();
    std::string GetDownloadingWhat();
    std::string GetLatestLog();

    // ---- application core: start-up, pipeline, shutdown (core/startup.cpp) -------------------
    void startup(ShellContext* context);  // shell's start-up hook (GUI thread)
    void startServices();                 // the service pipeline; runs on its own thread
    void shutdown(ShellContext* context);  // shell's shutdown hook; thread-safe, never blocks long
    bool stopping();                       // takes mu: has shutdown begun?

    // ---- application core: version gate (core/version_gate.cpp) -----------------------------
    Result<int64_t> fetchMinRequiredVersion();
    // Runs the gate; true when it blocked start-up. Thread-safe.
    bool runVersionGate();

    // ---- provisioning: data directory (provisioning/data_dir.cpp) ----------------------------
    // None takes a lock.
    std::string getAppDataDir();
    std::string getModelsDir();
    std::string getLlamaServerPath();
    std::string getCloudflaredPath();
    std::string findExistingModel();
    void cleanupPartialDownloads();
    void clearQuarantine(const std::string& dir);

    // ---- provisioning: download engine (provisioning/download.cpp) ---------------------------
    Status downloadFileWithProgress(const std::string& url, const std::string& dest);
    void cancelDownload();  // thread-safe, any time
    Status downloadWithProgress(http::Body& src, int dstFd, int64_t total);

    // ---- provisioning: model selection (provisioning/model_select.cpp) -----------------------
    Result<std::string> ensureGemma3nModel();
    Result<std::vector<std::string>> listHFSiblings(const std::string& repo);
    Result<std::pair<std::string, int64_t>> chooseBestGemma3nVariant(int64_t totalRAM,
                                                                    const std::vector<std::string>& files);
    Result<int64_t> hfFileSizeBytes(const std::string& repo, const std::string& file);

    // ---- provisioning: inference runtime (provisioning/llama_install.cpp) --------------------
    Status downloadLlamaServer();
    Status extractLlamaTarGz(const std::string& archive, const std::string& destDir);
    void createLibrarySymlinks(const std::string& dir);

    // ---- provisioning: tunnel client (provisioning/cloudflared_install.cpp) ------------------
    void ensureCloudflaredAndStart();
    Status downloadCloudflared();
    Status extractTarGz(const std::string& archive, const std::string& destDir, const std::string& name);

    // ---- model server: host probing (modelserver/host_probe.cpp) -----------------------------
    RamInfo getDarwinRAMInfo();  // thread-safe, no lock
    bool hasMetalGPU();          // takes mu
    bool hasNvidiaGPU();         // thread-safe, no lock
    int chooseCtxSize();         // thread-safe, no lock

    // ---- model server: supervisor (modelserver/supervisor.cpp) -------------------------------
    // Guarded by mu: how many starts have begun. A server's watchers report only while no newer
    // start has begun, so a replaced server never reports over its successor.
    uint64_t llamaStarts = 0;
    void startLlamaServer();  // takes mu; returns once launched or failed
    void stopLlamaServer();   // takes mu; SIGKILL, no wait, no event

    // ---- model server: warm-up and dropped-model swap (modelserver/warmup.cpp, swap.cpp) -----
    void warmupModel(int64_t port);  // blocks; reports through the log only
    void handleFileDrop(int x, int y, std::vector<std::string> paths);  // returns at once
    void loadDroppedModel(const std::string& path);
    // The same for a drop that already holds its ticket (see swapTickets).
    void loadDroppedModel(const std::string& path, uint64_t ticket);

    // ---- gateway (gateway/proxy.cpp, gateway/trim.cpp) ---------------------------------------
    Status startProxy();  // takes mu; listening happens on the proxy's own threads
    void stopProxy();     // takes mu; graceful shutdown with a 2 s deadline
    // A shorter body and true, or the input and true, or "" and false when it cannot trim.
    std::pair<std::string, bool> trimMessagesPayload(const std::string& body);

    // ---- public tunnel (tunnel/supervisor.cpp, tunnel/connect_code.cpp) ----------------------
    void startTunnel();  // takes mu; returns once the client runs and its watchers started
    void stopTunnel();   // takes mu; SIGKILL, no event
    void warmupTunnel(const std::string& url);
    Result<std::string> generateQRCode(const std::string& url);
};

}  // namespace tolvar

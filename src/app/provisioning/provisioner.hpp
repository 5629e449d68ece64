#pragma once
// Provisioning: the download engine, model selection and the two installers. One object holds
// what they share: the settings, the status board (log, "downloading" and progress), the host
// probe, the registration of the model download in progress and a stop signal that ends every
// request of the pipeline at shutdown.
//
// Thread safety: cancelDownload() and shutdown() may be called from any thread at any time.
// Everything else runs on the pipeline's task (one caller at a time) and takes no lock but the
// download registration's, briefly.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/cancellation.hpp"
#include "support/error.hpp"

namespace tolvar {

struct Settings;
class StatusBoard;
class HostProbe;
namespace http {
class Body;
}

class Provisioner {
public:
    Provisioner(const Settings& settings, StatusBoard& board, HostProbe& host)
        : settings_(settings), board_(board), host_(host) {}

    // ---- download engine (download.cpp) ------------------------------------------------------
    Status downloadFileWithProgress(const std::string& url, const std::string& dest);
    void cancelDownload();
    // The partial file of the model download in progress, "" when none runs.
    std::string downloadPartPath() const;
    Status downloadWithProgress(http::Body& src, int dstFd, int64_t total);

    // ---- model selection (model_select.cpp) ----------------------------------------------------
    // `current` is the model already chosen (possibly ""): kept when it still exists.
    Result<std::string> ensureGemma3nModel(const std::string& current);
    Result<std::vector<std::string>> listHFSiblings(const std::string& repo);
    Result<std::pair<std::string, int64_t>> chooseBestGemma3nVariant(int64_t totalRAM,
                                                                    const std::vector<std::string>& files);
    Result<int64_t> hfFileSizeBytes(const std::string& repo, const std::string& file);

    // ---- inference runtime (llama_install.cpp) -------------------------------------------------
    Status downloadLlamaServer();
    Status extractLlamaTarGz(const std::string& archive, const std::string& destDir);
    void createLibrarySymlinks(const std::string& dir);

    // ---- tunnel client (cloudflared_install.cpp) -----------------------------------------------
    Status downloadCloudflared();
    Status extractTarGz(const std::string& archive, const std::string& destDir, const std::string& name);

    // Ends every request under way and refuses new downloads; a partial model file is removed.
    void shutdown();

    const Settings& settings() const { return settings_; }
    const Cancellation& stopSignal() const { return stop_; }

private:
    const Settings& settings_;
    StatusBoard& board_;
    HostProbe& host_;
    Cancellation stop_;

    mutable std::mutex mu_;  // guards the registration of the model download in progress
    std::function<void()> downloadCancel_;
    std::string downloadPartPath_;
    bool closed_ = false;
};

}  // namespace tolvar

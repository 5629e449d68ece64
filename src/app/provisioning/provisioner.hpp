#pragma once
// Provisioning: the download engine, model selection and the two installers. One object holds
// what they share: the settings, the status board (log, "downloading" and progress), the
// registration of the model download in progress and a stop signal that ends every
// request of the pipeline at shutdown.
//
// Thread safety: cancelDownload() and shutdown() may be called from any thread at any time.
// Everything else runs on the pipeline's task (one caller at a time) and takes no lock but the
// download registration's, briefly.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/provisioning/release_assets.hpp"
#include "app/provisioning/release_install.hpp"
#include "app/provisioning/resumable_download.hpp"
#include "support/cancellation.hpp"
#include "support/error.hpp"
#include "support/files.hpp"

namespace tolvar {

struct Settings;
class StatusBoard;
namespace http {
class Body;
}

// What the hub says of a file: its digest (hex, "" when it publishes none), checked before the
// file gets its name, and its size (0 when unknown), for the free-space check before the download.
struct ExpectedFile {
    std::string sha256;
    int64_t size = 0;
};

class Provisioner {
public:
    Provisioner(const Settings& settings, StatusBoard& board) : settings_(settings), board_(board) {}

    // ---- download engine (download.cpp) ------------------------------------------------------
    // Downloads `url` to `dest` through "DEST.part", continuing a partial file left by an earlier
    // try or run, retrying passing failures (download_retry.hpp) and comparing the digest before
    // the rename. At most one runs at a time: starting one cancels the one running, waits for it
    // to end, and removes the other partial files of the destination's folder. Stopped, it keeps
    // its partial file and fails with the error of the cut transfer, or "download cancelled".
    Status downloadFileWithProgress(const std::string& url, const std::string& dest, const ExpectedFile& expected = {});
    // Cancels the download running, if any; its partial file stays for the next start.
    void cancelDownload();
    // The partial file of the model download in progress, "" when none runs.
    std::string downloadPartPath() const;
    // Copies an open body into an open file; `readFailed` (when given) tells a failure of the
    // body from one of the file.
    Status downloadWithProgress(http::Body& src, int dstFd, int64_t total, bool* readFailed = nullptr);
    // Tests stand in for the disk's free space with this; call before any download.
    void setFreeSpaceQuery(FreeSpaceQuery query) { freeSpace_ = std::move(query); }

    // ---- model selection (model_select.cpp) ----------------------------------------------------
    // `current` is the model already chosen (possibly ""): kept when it still exists.
    Result<std::string> ensureGemma3nModel(const std::string& current);
    // A file of the repository and the SHA-256 the hub publishes for it (the LFS object id of a
    // large file; "" when the listing gives none).
    struct HubFile {
        std::string name;
        std::string sha256;
    };
    // The repository's GGUF files, listed with their metadata (one request, the same as
    // listHFSiblings's).
    Result<std::vector<HubFile>> listHubFiles(const std::string& repo);
    Result<std::vector<std::string>> listHFSiblings(const std::string& repo);
    Result<std::pair<std::string, int64_t>> chooseBestGemma3nVariant(int64_t totalRAM,
                                                                    const std::vector<std::string>& files);
    Result<int64_t> hfFileSizeBytes(const std::string& repo, const std::string& file);

    // ---- installers (release_install.cpp) -------------------------------------------------------
    // The host platform's llama.cpp runtime and tunnel client (release_assets.hpp), installed
    // whole or not at all (release_install.hpp); llama.cpp in the build asked for.
    Status downloadLlamaServer(LlamaBuild build = LlamaBuild::Standard);
    Status downloadCloudflared();
    // Downloads `asset` and verifies it against its pinned digest, or without one against the
    // digest GitHub states for it (asked first), unpacks it into a staging folder of the data
    // directory, checks it, renames it into place and writes its release marker last. Errors:
    // fetchStatedDigest's, those of fetchVerifiedArchive, "failed to extract: %w" around
    // unpackRelease's, "failed to install: %w".
    Status installRelease(const ReleaseAsset& asset);
    // Tests: told of each step of an install (release_install.hpp). Set before the pipeline runs.
    void setInstallObserver(InstallObserver observer) { installObserver_ = std::move(observer); }

    // Ends every request under way and every pause between tries, and refuses new downloads; a
    // partial model file stays for the next start.
    void shutdown();

    const Settings& settings() const { return settings_; }
    StatusBoard& board() const { return board_; }
    const Cancellation& stopSignal() const { return stop_; }

private:
    const Settings& settings_;
    StatusBoard& board_;
    Cancellation stop_;

    FreeSpaceQuery freeSpace_ = freeDiskBytes;
    InstallObserver installObserver_;
    // Held by one install from its sweep of leftovers to its marker: the pipeline's installs
    // and a fallback to llama.cpp's CPU build may overlap, and each sweeps the others' staging.
    std::mutex installMu_;
    void tell(const std::string& step) const;

    bool claimDownload(const std::string& part, const std::shared_ptr<Cancellation>& cancel);
    void releaseDownload(const std::string& part);

    mutable std::mutex mu_;  // guards the registration of the model download in progress
    std::condition_variable downloadEnded_;
    bool downloadRunning_ = false;
    std::shared_ptr<Cancellation> downloadCancel_;  // null once cancelled
    std::string downloadPartPath_;
    bool closed_ = false;
};

}  // namespace tolvar

#pragma once
// The release files: how one is fetched into a temporary file of the data directory and checked
// against its digest (pinned, or else the one GitHub states) before anything in it is used.
#include <memory>
#include <string>

#include "support/error.hpp"

namespace tolvar {

class Provisioner;
struct Settings;

// A downloaded archive in the data directory; the file is removed when this goes away.
class TempArchive {
public:
    explicit TempArchive(std::string path) : path_(std::move(path)) {}
    ~TempArchive();
    TempArchive(const TempArchive&) = delete;
    TempArchive& operator=(const TempArchive&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct ReleaseArchive {
    std::string url;
    std::string tempPattern;  // "llama-XXXXXX.tar.gz": mkstemps pattern inside the data directory
    int tempSuffixLen = 0;    // characters after the XXXXXX
    std::string digest;       // the SHA-256 to check against (pinned, or stated by GitHub), hex
    std::string what;         // "llama.cpp" / "cloudflared", for the refusal message
};

// Checks that a digest is given and well formed; the installers call it on a pinned digest
// before any network traffic, so that a malformed pin never downloads code it could not verify.
Status requirePinnedDigest(const ReleaseArchive& release);

// GET the archive, copy it into a fresh temporary file with progress (Provisioner::downloadWithProgress),
// close it and compare its SHA-256 with `release.digest`. Passing failures (the network, 408/429/5xx, a
// body cut short) are tried again (download_retry.hpp), each try from the start. Errors:
// "failed to download: %w", "download failed with status: %d", "failed to create temp file: %w",
// the copy's error unchanged, "archive failed verification: ...", "download cancelled". The
// temporary file never outlives a failure. Runs on the pipeline's task; takes no lock itself.
Result<std::unique_ptr<TempArchive>> fetchVerifiedArchive(Provisioner& provisioner, const ReleaseArchive& release);

}  // namespace tolvar

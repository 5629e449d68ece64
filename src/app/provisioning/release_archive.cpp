#include "app/provisioning/release_archive.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/core/settings.hpp"
#include "app/provisioning/data_dir.hpp"
#include "app/provisioning/download_retry.hpp"
#include "app/provisioning/provisioner.hpp"
#include "app/provisioning/sha256.hpp"
#include "support/cancellation.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"

namespace tolvar {

TempArchive::~TempArchive() { ::unlink(path_.c_str()); }

Status requirePinnedDigest(const ReleaseArchive& release) {
    if (isSha256Hex(release.digest)) return {};
    std::string why = release.digest.empty() ? "no SHA-256 digest is pinned" : "the pinned SHA-256 digest is malformed";
    return fail(why + " for the " + release.what + " archive; refusing to install unverified code");
}

Result<std::unique_ptr<TempArchive>> fetchVerifiedArchive(Provisioner& provisioner, const ReleaseArchive& release) {
    const Settings& settings = provisioner.settings();
    const Cancellation& stop = provisioner.stopSignal();
    http::Request request;
    request.url = release.url;
    // No overall limit (a slow line may take long), but a transfer that stops moving fails
    // instead of holding the pipeline forever.
    request.stallLimit = settings.timings.downloadStallLimit;
    request.cancel = stop.httpToken();

    // Each try starts over in a fresh temporary file: the archive is small, a resume is not
    // worth its bookkeeping.
    std::unique_ptr<TempArchive> archive;
    auto attempt = [&]() -> TryOutcome {
        archive.reset();
        auto passingUnlessStopped = [&](Error error) {
            return stop.cancelled() ? TryOutcome::failed(std::move(error)) : TryOutcome::passing(std::move(error), false);
        };
        auto response = http::open(request);
        if (!response) return passingUnlessStopped(wrap("failed to download", response.error()).error());
        if (response->status != 200) {
            Error error("download failed with status: " + std::to_string(response->status));
            return isPassingStatus(response->status) ? TryOutcome::passing(error, false) : TryOutcome::failed(error);
        }

        std::string pattern = joinPath(getAppDataDir(), release.tempPattern);
        std::string path = pattern;
        int fd = ::mkostemps(path.data(), release.tempSuffixLen, O_CLOEXEC);
        if (fd < 0) {
            return TryOutcome::failed(
                wrap("failed to create temp file", Error("open " + pattern + ": " + std::strerror(errno))).error());
        }
        archive = std::make_unique<TempArchive>(path);
        bool readFailed = false;
        Status copied = response->body ? provisioner.downloadWithProgress(*response->body, fd,
                                                                          response->contentLength, &readFailed)
                                       : Status{};
        ::close(fd);  // a failed close shows up below as a digest that does not match
        if (!copied) {
            return readFailed ? passingUnlessStopped(copied.error()) : TryOutcome::failed(copied.error());
        }
        return TryOutcome::done();
    };
    if (auto fetched = retryPassingFailures("Download of " + release.what, settings.timings, stop, provisioner.board(),
                                            attempt);
        !fetched) {
        return std::unexpected(fetched.error());
    }

    auto digest = sha256File(archive->path());
    if (!digest) return fail("archive failed verification: " + digest.error().text());
    if (toLower(*digest) != toLower(release.digest)) {
        return fail("archive failed verification: sha256 " + *digest + ", expected " + toLower(release.digest));
    }
    return archive;
}

}  // namespace tolvar

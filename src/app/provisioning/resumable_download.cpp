#include "app/provisioning/resumable_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "support/cancellation.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"

namespace tolvar {
namespace {

constexpr std::size_t kChunk = 256 * 1024;
// Room left over once the file is in: a full disk stops the whole machine, not only the app.
constexpr int64_t kSpareSpace = 1LL << 30;
constexpr double kGiB = 1073741824.0;

Error osError(const std::string& op, const std::string& path, int err) {
    return Error(op + " " + path + ": " + std::strerror(err));
}

std::string gb(double bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", bytes / kGiB);
    return buf;
}

std::optional<int64_t> parseCount(std::string_view text) {
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view text) {
    constexpr std::string_view unit = "bytes ";
    if (!text.starts_with(unit)) return std::nullopt;
    text.remove_prefix(unit.size());
    auto dash = text.find('-');
    auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    auto first = parseCount(text.substr(0, dash));
    auto last = parseCount(text.substr(dash + 1, slash - dash - 1));
    auto total = parseCount(text.substr(slash + 1));
    if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
    return ContentRange{*first, *last, *total};
}

namespace {

// A weak ETag names content that is only equivalent, which If-Range may not carry.
std::string strongEtag(const http::Response& res) {
    std::string etag = res.header("ETag").value_or("");
    return etag.starts_with("W/") ? std::string() : etag;
}

}  // namespace

ResumableDownload::ResumableDownload(DownloadTarget target, StatusBoard& board, const Timings& timings,
                                     FreeSpaceQuery freeSpace, const Cancellation& cancel)
    : target_(std::move(target)),
      part_(target_.dest + ".part"),
      name_(baseName(target_.dest)),
      board_(board),
      timings_(timings),
      freeSpace_(std::move(freeSpace)),
      cancel_(cancel),
      verify_(!target_.sha256.empty()),
      rate_(board, timings.downloadReportInterval) {}

void ResumableDownload::log(const std::string& line) { board_.addLog(line); }

// Where the partial file left by an earlier try or run lets this one continue; 0 (and no
// record) when there is none or it cannot be trusted.
ResumableDownload::Start ResumableDownload::resumePoint() {
    struct stat st {};
    if (::stat(part_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return {};
    const int64_t have = st.st_size;
    Start start;
    start.record = readDownloadRecord(part_);
    std::string why;
    if (!start.record) {
        why = "has no usable record";
    } else if (start.record->url != target_.url) {
        why = "belongs to another address";
    } else if (have > start.record->length) {
        why = "is larger than the file";
    }
    if (!why.empty()) {
        log("Starting " + name_ + " from the beginning: the partial file " + why);
        return {};
    }
    // A partial that is already whole (a stop between the last byte and the rename) asks for its
    // last byte again: the server then confirms that the file is still the same one.
    start.offset = std::min(have, start.record->length - 1);
    return start;
}

Status ResumableDownload::checkSpace(int64_t remaining) {
    if (remaining <= 0) return {};
    const std::string dir = dirName(target_.dest);
    auto free = freeSpace_(dir);
    if (!free) {
        log("Note: could not read the free space of " + dir + ": " + free.error().text());
        return {};
    }
    const int64_t need = remaining + kSpareSpace;
    if (*free >= static_cast<uint64_t>(need)) return {};
    return fail("Not enough disk space for " + name_ + ": need " + gb(static_cast<double>(need)) + " GB, " +
                gb(static_cast<double>(*free)) + " GB free");
}

Result<http::Response> ResumableDownload::request(const Start& start) {
    http::Request req{.url = target_.url, .stallLimit = timings_.downloadStallLimit, .cancel = cancel_.httpToken()};
    if (start.offset > 0) {
        req.headers = {{"Range", "bytes=" + std::to_string(start.offset) + "-"},
                       {"If-Range", start.record->validator()}};
    }
    return http::open(req);
}

std::string continuationProblem(const http::Response& res, int64_t offset, const DownloadRecord& record) {
    std::string etag = res.header("ETag").value_or("");
    std::string modified = res.header("Last-Modified").value_or("");
    bool changed = record.etag.empty() ? (!modified.empty() && modified != record.lastModified)
                                       : (!etag.empty() && etag != record.etag);
    if (res.status == 416) return "the server refused the range";
    if (changed) return "the file changed on the server";
    if (res.status == 200) return "the server sent the whole file";
    std::string rangeText = res.header("Content-Range").value_or("");
    auto range = parseContentRange(rangeText);
    if (!range || range->first != offset || range->last != record.length - 1 || range->total != record.length)
        return "the server sent another range (\"" + rangeText + "\")";
    if (res.contentLength >= 0 && res.contentLength != record.length - offset)
        return "the server's length does not match its range";
    return "";
}

Status ResumableDownload::openPart(int64_t offset) {
    file_.reset(::open(part_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!file_) return wrap("failed to create file", osError("open", part_, errno));
    struct stat st {};
    if (::fstat(file_.get(), &st) != 0) return wrap("failed to create file", osError("stat", part_, errno));
    if (S_ISREG(st.st_mode) && st.st_size != offset && ::ftruncate(file_.get(), offset) != 0)
        return wrap("failed to write", osError("truncate", part_, errno));
    if (offset > 0 && ::lseek(file_.get(), offset, SEEK_SET) != offset)
        return wrap("failed to write", osError("seek", part_, errno));
    return {};
}

// Brings the digest up to `offset` bytes of the partial file: nothing to do when this run wrote
// them, otherwise one read of what an earlier run left.
Status ResumableDownload::digestExisting(int64_t offset) {
    if (!verify_ || hashed_ == offset) return {};
    hash_.reset();
    hashed_ = 0;
    UniqueFd in(::open(part_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return wrap("failed to read the partial file", osError("open", part_, errno));
    std::vector<char> buffer(1 << 20);
    while (hashed_ < offset) {
        if (cancel_.cancelled()) return fail("download cancelled");
        auto want = static_cast<std::size_t>(std::min<int64_t>(offset - hashed_, static_cast<int64_t>(buffer.size())));
        ssize_t n = ::read(in.get(), buffer.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return wrap("failed to read the partial file", osError("read", part_, errno));
        if (n == 0) return fail("failed to read the partial file: it ended early");
        hash_.update(buffer.data(), static_cast<std::size_t>(n));
        hashed_ += n;
    }
    return {};
}

// A fresh start's record: only a file of known length and version can be continued.
void ResumableDownload::keepRecord(const http::Response& res, int64_t total) {
    DownloadRecord record{.url = target_.url,
                          .finalUrl = res.finalUrl,
                          .length = total,
                          .etag = strongEtag(res),
                          .lastModified = res.header("Last-Modified").value_or("")};
    if (total <= 0 || record.validator().empty() || !writeDownloadRecord(part_, record)) removeDownloadRecord(part_);
}

TryOutcome ResumableDownload::attempt() {
    Start start = resumePoint();

    // Room for the rest, before anything is asked for or written.
    const int64_t expected = start.record ? start.record->length : target_.expectedSize;
    if (auto room = checkSpace(expected - start.offset); !room) return TryOutcome::failed(room.error());

    auto failedConnecting = [&](const Error& cause) {
        Error error = wrap("failed to connect", cause).error();
        return cancel_.cancelled() ? TryOutcome::failed(error) : TryOutcome::passing(error, false);
    };
    auto res = request(start);
    if (!res) return failedConnecting(res.error());
    if (start.offset > 0 && (res->status == 200 || res->status == 206 || res->status == 416)) {
        if (std::string why = continuationProblem(*res, start.offset, *start.record); !why.empty()) {
            log("Starting " + name_ + " from the beginning: " + why);
            const bool whole = res->status == 200;
            start = {};
            if (!whole) {
                res->body.reset();
                res = request(start);
                if (!res) return failedConnecting(res.error());
            }
        }
    }
    const long wanted = start.offset > 0 ? 206 : 200;
    if (res->status != wanted) {
        Error error("download failed with status: " + std::to_string(res->status));
        return isPassingStatus(res->status) ? TryOutcome::passing(error, false) : TryOutcome::failed(error);
    }

    const int64_t total = start.offset > 0 ? start.record->length : res->contentLength;
    if (start.offset == 0 && total != expected) {
        if (auto room = checkSpace(total); !room) return TryOutcome::failed(room.error());
    }
    if (auto opened = openPart(start.offset); !opened) return TryOutcome::failed(opened.error());
    if (start.offset == 0) {
        hash_.reset();
        hashed_ = 0;
        keepRecord(*res, total);
    } else {
        if (auto digested = digestExisting(start.offset); !digested) return TryOutcome::failed(digested.error());
        log("Resuming " + name_ + " at " + gb(static_cast<double>(start.offset)) + " of " +
            gb(static_cast<double>(total)) + " GB");
    }

    ProgressPace progress(board_, total);
    if (start.offset > 0) progress.received(start.offset);  // the page picks up where it was
    int64_t at = start.offset;
    furthest_ = std::max(furthest_, at);
    // Only bytes beyond any reached before count as progress: a server that cuts every reply at
    // the same place, or ignores Range and cuts, never gets the file further.
    auto interrupted = [&](Error error) {
        bool further = at > furthest_;
        furthest_ = std::max(furthest_, at);
        return TryOutcome::passing(std::move(error), further);
    };
    WriteBehind writeBehind(at);
    std::vector<char> buffer(kChunk);
    while (true) {
        auto n = res->body->read(buffer);
        if (!n) {
            Error error = wrap("download interrupted", n.error()).error();
            if (cancel_.cancelled()) return TryOutcome::failed(error);
            return interrupted(std::move(error));
        }
        if (*n == 0) break;
        const auto got = static_cast<int64_t>(*n);
        if (total > 0 && at + got > total) {
            // Nothing of this reply can be trusted: which of its bytes would be the file's?
            file_.reset();
            ::unlink(part_.c_str());
            removeDownloadRecord(part_);
            return TryOutcome::failed(
                Error("download failed: the server sent more than the " + std::to_string(total) + " bytes it declared"));
        }
        if (auto written = writeAll(file_.get(), buffer.data(), *n, part_); !written) {
            return TryOutcome::failed(wrap("failed to write", written.error()).error());
        }
        if (verify_) hash_.update(buffer.data(), *n);
        hashed_ += got;
        at += got;
        writeBehind.reached(file_.get(), at);
        progress.received(at);
        rate_.at(at, total);
    }
    if (total > 0 && at < total) {
        return interrupted(Error("download interrupted: the body ended after " + std::to_string(at) + " of " +
                                 std::to_string(total) + " bytes"));
    }
    return TryOutcome::done();
}

Status ResumableDownload::finish() {
    // On disk before it gets the final name: a power cut must not leave a truncated file that
    // the next start takes for a complete model. (Most of it is there already: see WriteBehind.)
    if (fullSync(file_.get()) != 0) return wrap("failed to write", osError("sync", part_, errno));
    if (::close(file_.release()) != 0) return wrap("failed to close download file", osError("close", part_, errno));

    if (verify_) {
        std::string got = hash_.finishHex();
        std::string want = toLower(target_.sha256);
        if (got != want) {
            ::unlink(part_.c_str());
            removeDownloadRecord(part_);
            return fail("model failed verification: sha256 " + got + ", expected " + want);
        }
    }
    if (::rename(part_.c_str(), target_.dest.c_str()) != 0) {
        return wrap("failed to finalize download", osError("rename", part_, errno));
    }
    removeDownloadRecord(part_);
    if (verify_) log("Verified " + name_ + " against the hub's SHA-256");
    return {};
}

}  // namespace tolvar

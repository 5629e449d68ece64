#pragma once
// One model download that survives interruption. The partial file "DEST.part" keeps what has
// arrived, and a record beside it (download_record.hpp) says which file that is and how the
// server named its version. Each try continues the partial with a range request guarded by that
// version (If-Range); a server that does not continue exactly the same bytes gets a fresh start.
// The SHA-256 is computed as the bytes arrive, and compared with the hub's before the file gets
// its final name.
//
// Why the digest of a partial left by an earlier run is read back from disk once, rather than
// the digest's state being saved beside it: the saved state would have to match the bytes on
// disk exactly, which after a crash or a power cut it need not (the file may hold more or less
// than was last flushed); reading the partial back costs a few seconds once per resumed run and
// is always right. Within one run the digest goes on across tries without reading anything back.
//
// Used by the Provisioner on the pipeline's task; one thread at a time.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/provisioning/download_record.hpp"
#include "app/provisioning/download_report.hpp"
#include "app/provisioning/download_retry.hpp"
#include "app/provisioning/sha256.hpp"
#include "support/error.hpp"
#include "support/unique_fd.hpp"

namespace tolvar {

class Cancellation;
class StatusBoard;
struct Timings;
namespace http {
struct Response;
}

// Bytes free for the app on the file system holding a folder (freeDiskBytes by default; tests
// stand in for the disk).
using FreeSpaceQuery = std::function<Result<uint64_t>(const std::string& dir)>;

struct DownloadTarget {
    std::string url;
    std::string dest;
    std::string sha256;        // the digest the hub publishes, hex; "" when it publishes none
    int64_t expectedSize = 0;  // what the size probe said; 0 when unknown
};

// "bytes FIRST-LAST/TOTAL"; nothing for any other form ("bytes */TOTAL", an unknown total) or a
// range that is not inside the total.
struct ContentRange {
    int64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> parseContentRange(std::string_view text);

// Why a server's reply `res` to a request for the bytes from `offset` on, with If-Range carrying
// `record`'s validator, does not continue the partial file exactly; "" when it does.
std::string continuationProblem(const http::Response& res, int64_t offset, const DownloadRecord& record);

class ResumableDownload {
public:
    ResumableDownload(DownloadTarget target, StatusBoard& board, const Timings& timings, FreeSpaceQuery freeSpace,
                      const Cancellation& cancel);

    // One try: continue or start the partial file and copy the body into it. Passing failures
    // keep the partial file and its record for the next try.
    TryOutcome attempt();

    // After a successful try: flush, compare the digest, rename into place, drop the record.
    // Errors: "failed to write: %w" (flush), "failed to close download file: %w",
    // "model failed verification: sha256 <got>, expected <want>" (the file is removed),
    // "failed to finalize download: %w".
    Status finish();

private:
    struct Start {
        int64_t offset = 0;
        std::optional<DownloadRecord> record;
    };
    Start resumePoint();
    Status checkSpace(int64_t remaining);
    Result<http::Response> request(const Start& start);
    Status openPart(int64_t offset);
    Status digestExisting(int64_t offset);
    void keepRecord(const http::Response& res, int64_t total);
    void log(const std::string& line);

    DownloadTarget target_;
    std::string part_;
    std::string name_;  // the destination's file name, for messages
    StatusBoard& board_;
    const Timings& timings_;
    FreeSpaceQuery freeSpace_;
    const Cancellation& cancel_;

    UniqueFd file_;
    bool verify_;     // a digest is published: hash what arrives
    Sha256 hash_;     // of the partial file's first hashed_ bytes
    int64_t hashed_ = 0;
    int64_t furthest_ = 0;  // the most the partial file has held in this run
    RateReport rate_;
};

}  // namespace tolvar

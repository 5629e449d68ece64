#pragma once
// The record kept beside a model download's partial file: which file the partial belongs to and
// how to ask the server for the rest of it, so that a later try, or the next start, continues
// where the last one stopped. A small JSON file, "NAME.gguf.part.json". Thread-safe (no state).
#include <cstdint>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace tolvar {

struct DownloadRecord {
    std::string url;           // the address asked for (the hub's, which redirects afresh)
    std::string finalUrl;      // the address that answered, after redirects
    int64_t length = 0;        // the whole file's length in bytes
    std::string etag;          // the server's strong ETag, or ""
    std::string lastModified;  // the server's Last-Modified, used when there is no strong ETag

    // What If-Range carries.
    const std::string& validator() const { return etag.empty() ? lastModified : etag; }
};

std::string downloadRecordPath(const std::string& partPath);

// The record beside `partPath`; nothing when it is missing, unreadable, written by another
// version of the format, or lacks what a range request needs (address, length, validator).
std::optional<DownloadRecord> readDownloadRecord(const std::string& partPath);

// Replaces the record beside `partPath` in one step: a crash leaves the old one or the new one.
Status writeDownloadRecord(const std::string& partPath, const DownloadRecord& record);

void removeDownloadRecord(const std::string& partPath);

// True for the name of a record file ("....part.json", any case).
bool isDownloadRecordName(const std::string& name);

}  // namespace tolvar

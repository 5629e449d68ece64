#pragma once
// Reading the release archives (gzip-compressed tar) entry by entry; an entry is copied into a
// file the caller opened (support/files' ReplacementFile).
//
// Not thread-safe: one reader per task. Every descriptor and libarchive handle is released on
// every way out.
#include <memory>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "support/unique_fd.hpp"

struct archive;

namespace tolvar {

struct TarEntry {
    std::string path;  // the entry's full name in the archive
    std::string name;  // its last path element
    // A plain regular file with contents of its own: not a hard link, link, directory or device.
    bool regularFile = false;
    // A symbolic link (not a hard link), and what it names as the archive has it.
    bool symlink = false;
    std::string linkTarget;
};

class TarGzReader {
public:
    // Fails with the open error, or "gzip: invalid header" when the file is not gzip.
    static Result<TarGzReader> open(const std::string& path);

    // The next entry; std::nullopt at the end of the archive; an error when a header cannot be
    // read (truncated stream, corrupt data, not a tar inside the gzip).
    Result<std::optional<TarEntry>> next();

    // Copies the current entry's contents to fd. `target` only names the file in errors.
    Status copyTo(int fd, const std::string& target);

    TarGzReader(TarGzReader&&) noexcept = default;
    TarGzReader& operator=(TarGzReader&&) noexcept = default;
    ~TarGzReader() = default;

private:
    struct Free {
        void operator()(struct archive* a) const;
    };
    TarGzReader(UniqueFd fd, std::unique_ptr<struct archive, Free> a) : fd_(std::move(fd)), a_(std::move(a)) {}
    std::string lastError() const;

    // Declared in this order so the archive handle is freed before its descriptor is closed.
    UniqueFd fd_;
    std::unique_ptr<struct archive, Free> a_;
};

// The last path element as the archive's folders are dropped: trailing slashes are ignored.
std::string lastPathElement(const std::string& entryPath);

}  // namespace tolvar

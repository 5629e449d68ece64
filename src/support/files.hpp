#pragma once
// Small file-system helpers shared by the subsystems.
#include <sys/types.h>

#include <cstdint>

#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/unique_fd.hpp"

namespace tolvar {

// Writes all n bytes, going on after short writes and interruptions. Error: "write PATH: <reason>"
// ("write: <reason>" without a path).
Status writeAll(int fd, const char* data, std::size_t n, const std::string& path);

// The whole of a small file, read through a close-on-exec descriptor (std::ifstream's is not);
// at most `limit` bytes. Error: "open PATH: <reason>" or "read PATH: <reason>".
Result<std::string> readSmallFile(const std::string& path, std::size_t limit = 1 << 20);

// The first executable regular file called `name` on PATH, as a shell's lookup finds it;
// "" when there is none. A name with a slash is checked as it stands.
std::string lookPath(const std::string& name);

// Entry names of a directory in ascending byte order; empty when it cannot be listed.
bool listDirSorted(const std::string& dir, std::vector<std::string>& names);

// Creates `path` and its missing parents (0755); failures show later, when the path is used.
void makeDirectories(const std::string& path);

// "dir/name" without doubling the separator.
std::string joinPath(const std::string& dir, const std::string& name);

// The last path element ("a/b/c.gguf" -> "c.gguf").
std::string baseName(const std::string& path);

// The containing directory ("a/b/c" -> "a/b", "c" -> ".").
std::string dirName(const std::string& path);

std::string toLower(std::string text);
bool endsWith(const std::string& text, const std::string& suffix);

// Bytes an unprivileged process may still write on the file system holding `path` (statvfs's
// f_bavail). Error: "statvfs PATH: <reason>".
Result<uint64_t> freeDiskBytes(const std::string& path);

// The mark macOS puts on downloaded files; Gatekeeper checks a marked program before it runs.
// Linux has no quarantine: there the name lives in the user namespace, so the same code runs
// (and is tested) on both.
#ifdef __APPLE__
inline constexpr const char* kQuarantineAttribute = "com.apple.quarantine";
#else
inline constexpr const char* kQuarantineAttribute = "user.com.apple.quarantine";
#endif

// Removes the extended attribute `name` from `root` and everything below it; links lose their
// own attribute and are not followed. An entry without it, or a file system without extended
// attributes, is fine. Every entry is tried; the first failure (the root missing, a folder that
// cannot be listed, a removal refused) is returned.
Status removeAttributeInTree(const std::string& root, const std::string& name);

// fsync(2) that reaches the storage itself: on macOS fsync only hands the data to the drive,
// whose cache may lose it in a power cut; F_FULLFSYNC waits for the medium (plain fsync where
// the file system does not offer it). 0 on success, -1 with errno set, like fsync.
int fullSync(int fd);

// Puts a file that is written from front to back out to the disk while it grows, a window at a
// time, so that the sync before its rename finds little left to write and the page cache never
// holds gigabytes of it waiting for the disk. Linux has sync_file_range for this; where there is
// none (macOS) the final sync does it all. Errors are left to that sync to report.
class WriteBehind {
public:
    // `from`: where this run's writing starts (what the file held before is someone else's).
    explicit WriteBehind(int64_t from = 0) : started_(from) {}
    // The file `fd` now holds the bytes before `end`.
    void reached(int fd, int64_t end);

private:
    int64_t started_;  // write-back has been started for the bytes before this
};

// A file that takes the place of `target` only when it is complete: written under a temporary
// name in the same folder, then flushed and renamed over the target. A program or library is
// never rewritten in place: macOS refuses to launch a signed binary whose pages changed under
// the inode it checked, and a running copy keeps its old file. Whatever sits at the target name
// stays untouched until the rename, which replaces a link rather than following it.
//
// Not thread-safe; one writer per file.
class ReplacementFile {
public:
    // Fails with "open TARGET: not a regular file" when something other than a regular file (a
    // link, a FIFO, a directory) already has the target's name: that is not ours to replace.
    static Result<ReplacementFile> create(const std::string& target);

    int fd() const { return fd_.get(); }

    // Gives the file its permission bits, flushes it (fullSync), closes it and renames it over
    // the target. On failure the temporary file is removed and the target left as it was.
    Status commit(mode_t mode);

    ReplacementFile(ReplacementFile&& other) noexcept;
    ReplacementFile& operator=(ReplacementFile&&) = delete;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    // Removes the temporary file unless commit() succeeded.
    ~ReplacementFile();

private:
    ReplacementFile(std::string target, std::string temp, UniqueFd fd)
        : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {}

    std::string target_;
    std::string temp_;  // empty once renamed or removed
    UniqueFd fd_;
};


// Removes `path` and, for a folder, everything below it; links are removed, never followed.
// A path that is not there is fine. Error: "remove PATH: <reason>".
Status removeTreeAt(const std::string& path);

// Flushes a folder's entries (a rename or a new name in it) to the disk; errors are ignored,
// as the data in the files was flushed on its own.
void syncDirectory(const std::string& dir);

// The folder of an XDG base directory variable (`variable`, e.g. "XDG_DATA_HOME"): its value
// when that is an absolute path, otherwise HOME joined with `fallback` (".local/share"); the
// XDG rules ignore an empty or relative value.
std::string xdgBaseDir(const char* variable, const std::string& fallback);

}  // namespace tolvar

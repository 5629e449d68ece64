#include "app/provisioning/model_move.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "app/core/status_board.hpp"
#include "app/provisioning/data_dir.hpp"
#include "app/provisioning/sha256.hpp"
#include "support/files.hpp"
#include "support/unique_fd.hpp"

namespace tolvar {
namespace {

constexpr const char* kMovingSuffix = ".moving";
constexpr double kGiB = 1073741824.0;

std::string gb(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / kGiB);
    return text;
}

// Copies `from` to the new file `to` and returns the SHA-256 of the bytes read.
Result<std::string> copyWithDigest(const std::string& from, const std::string& to) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail("open " + from + ": " + std::strerror(errno));
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return fail("open " + to + ": " + std::strerror(errno));
    Sha256 digest;
    WriteBehind behind;
    std::vector<char> buf(1 << 20);
    int64_t written = 0;
    for (;;) {
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("read " + from + ": " + std::strerror(errno));
        if (n == 0) break;
        digest.update(buf.data(), static_cast<std::size_t>(n));
        if (auto w = writeAll(out.get(), buf.data(), static_cast<std::size_t>(n), to); !w) return std::unexpected(w.error());
        written += n;
        behind.reached(out.get(), written);
    }
    if (fullSync(out.get()) != 0) return fail("sync " + to + ": " + std::strerror(errno));
    return digest.finishHex();
}

void moveOne(StatusBoard& board, const ModelMoveHooks& hooks, const std::string& oldDir, const std::string& newDir,
             const std::string& name) {
    const std::string from = joinPath(oldDir, name);
    const std::string to = joinPath(newDir, name);
    board.addLog("Moving model " + name + " from " + oldDir + " to " + newDir);
    if (hooks.rename(from.c_str(), to.c_str()) == 0) {
        syncDirectory(newDir);
        board.addLog("Moved model to " + to);
        return;
    }
    const int err = errno;
    const std::string keeps = "; it stays in " + oldDir;
    if (err != EXDEV) {
        board.addLog("ERROR moving model " + name + ": rename: " + std::strerror(err) + keeps);
        return;
    }
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) {
        board.addLog("ERROR moving model " + name + ": stat " + from + ": " + std::strerror(errno) + keeps);
        return;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (auto free = hooks.freeSpace(newDir); free && *free < size) {
        board.addLog("ERROR moving model " + name + ": it needs " + gb(size) + " and " + newDir + " has " + gb(*free) +
                     " free" + keeps);
        return;
    }
    const std::string temp = to + kMovingSuffix;
    auto copied = copyWithDigest(from, temp);
    auto check = copied ? sha256File(temp) : Result<std::string>(std::unexpected(copied.error()));
    if (!copied || !check || *check != *copied) {
        ::unlink(temp.c_str());
        std::string why = !copied ? copied.error().text() : !check ? check.error().text() : "the copy differs from the original";
        board.addLog("ERROR moving model " + name + ": " + why + keeps);
        return;
    }
    if (::rename(temp.c_str(), to.c_str()) != 0) {
        board.addLog("ERROR moving model " + name + ": rename " + temp + ": " + std::strerror(errno) + keeps);
        ::unlink(temp.c_str());
        return;
    }
    syncDirectory(newDir);
    ::unlink(from.c_str());
    board.addLog("Moved model to " + to);
}

}  // namespace

std::string oldLinuxModelsDir() {
    const char* home = std::getenv("HOME");
    return joinPath(joinPath(joinPath(joinPath(home ? home : "", "Library"), "Application Support"), "Tolvar"), "models");
}

void moveModelsFromOldLocation(StatusBoard& board, ModelMoveHooks hooks) {
    if (!hooks.rename) hooks.rename = [](const char* a, const char* b) { return ::rename(a, b); };
    if (!hooks.freeSpace) hooks.freeSpace = freeDiskBytes;
    const std::string oldDir = oldLinuxModelsDir();
    const std::string newDir = getModelsDir();
    if (oldDir == newDir) return;

    // A copy cut off by a quit is never a model: it is made again from the original.
    std::vector<std::string> names;
    if (listDirSorted(newDir, names)) {
        for (const auto& n : names) {
            if (endsWith(toLower(n), std::string(".gguf") + kMovingSuffix)) ::unlink(joinPath(newDir, n).c_str());
        }
    }
    names.clear();
    if (!listDirSorted(oldDir, names)) return;
    if (findExistingModel().empty()) {
        for (const auto& name : names) {
            struct stat st {};
            if (!endsWith(toLower(name), ".gguf") || ::lstat(joinPath(oldDir, name).c_str(), &st) != 0 ||
                !S_ISREG(st.st_mode)) {
                continue;
            }
            moveOne(board, hooks, oldDir, newDir, name);
        }
    }
    // The old folders go once nothing is left in them (rmdir refuses otherwise).
    std::string dir = oldDir;
    for (int up = 0; up < 4; ++up) {
        if (::rmdir(dir.c_str()) != 0) break;
        dir = dirName(dir);
    }
}

}  // namespace tolvar

#include "support/process_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/files.hpp"

namespace tolvar {
namespace {

std::atomic<RotatingLog*> attached{nullptr};

void writeWhole(int fd, std::string_view text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

int openAppend(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

std::string logTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
    return buf;
}

void processLog(std::string_view line) {
    std::string out = logTimestamp();
    out += ' ';
    out += line;
    out += '\n';
    writeStandardError(out);
}

void writeStandardError(std::string_view text) {
    writeWhole(STDERR_FILENO, text);
    if (RotatingLog* log = attached.load()) log->append(text);
}

void attachLogFile(RotatingLog* log) { attached.store(log); }

std::string platformLogDir() {
#ifdef __APPLE__
    const char* home = std::getenv("HOME");
    if (!home || !*home) return "";
    return joinPath(joinPath(joinPath(home, "Library"), "Logs"), "Tolvar");
#else
    return joinPath(xdgBaseDir("XDG_STATE_HOME", ".local/state"), "Tolvar");
#endif
}

Result<std::unique_ptr<RotatingLog>> RotatingLog::open(const std::string& dir, const std::string& name, Limits limits) {
    makeDirectories(dir);
    std::string path = joinPath(dir, name + ".log");
    int fd = openAppend(path);
    if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
    struct stat st {};
    std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    std::unique_ptr<RotatingLog> log(new RotatingLog(dir, name, limits, fd, size));
    // A file left over-long by an earlier run starts this one rotated.
    if (size >= limits.maxBytes) log->rotate();
    return log;
}

RotatingLog::RotatingLog(std::string dir, std::string name, Limits limits, int fd, std::uint64_t size)
    : dir_(std::move(dir)), name_(std::move(name)), limits_(limits), fd_(fd), size_(size) {}

RotatingLog::~RotatingLog() { ::close(fd_); }

std::string RotatingLog::path() const { return numbered(0); }

std::string RotatingLog::numbered(int n) const {
    return joinPath(dir_, n == 0 ? name_ + ".log" : name_ + "." + std::to_string(n) + ".log");
}

void RotatingLog::append(std::string_view line) {
    writeWhole(fd_, line);
    std::uint64_t now = size_.fetch_add(line.size()) + line.size();
    if (now >= limits_.maxBytes && !rotating_.exchange(true)) {
        rotate();
        rotating_.store(false);
    }
}

void RotatingLog::rotate() {
    if (limits_.keep <= 0) {
        ::unlink(numbered(0).c_str());
    } else {
        for (int n = limits_.keep - 1; n >= 0; --n) ::rename(numbered(n).c_str(), numbered(n + 1).c_str());
    }
    int fresh = openAppend(numbered(0));
    if (fresh < 0) {
        // The lines keep going to the renamed file rather than nowhere; the next try comes after
        // another maxBytes.
        size_.store(0);
        return;
    }
    // What was counted so far went to the old file (other threads kept writing while the names
    // moved); only what comes after the switch counts for the new one.
    const std::uint64_t old = size_.load();
    ::dup2(fresh, fd_);
    ::close(fresh);
    size_.fetch_sub(old);
}

}  // namespace tolvar

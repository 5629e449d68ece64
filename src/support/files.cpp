#include "support/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>
#include <utility>

namespace tolvar {

Status writeAll(int fd, const char* data, std::size_t n, const std::string& path) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail("write" + (path.empty() ? std::string() : " " + path) + ": " + std::strerror(errno));
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

Result<std::string> readSmallFile(const std::string& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail("open " + path + ": " + std::strerror(errno));
    std::string text;
    char buf[4096];
    while (text.size() < limit) {
        ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("read " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

Result<uint64_t> freeDiskBytes(const std::string& path) {
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) return fail("statvfs " + path + ": " + std::strerror(errno));
    return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
}

namespace {

std::string osError(const std::string& op, const std::string& path, int err) {
    return op + " " + path + ": " + std::strerror(err);
}

// ".NAME.XXXXXX" beside NAME: hidden, and never ending in a suffix anything scans the folder for.
std::string temporarySibling(const std::string& target) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
    std::string suffix(6, 'x');
    for (auto& c : suffix) c = kChars[pick(rng)];
    return joinPath(dirName(target), "." + baseName(target) + "." + suffix);
}

// 0, or the errno of a removal that failed for another reason than the attribute being absent.
int removeOwnAttribute(const std::string& path, const std::string& name, bool isLink) {
#if defined(__APPLE__)
    (void)isLink;
    if (::removexattr(path.c_str(), name.c_str(), XATTR_NOFOLLOW) == 0 || errno == ENOATTR) return 0;
#elif defined(__linux__)
    if (::lremovexattr(path.c_str(), name.c_str()) == 0 || errno == ENODATA) return 0;
    // Linux keeps no user attributes on links and answers EPERM for them.
    if (isLink && errno == EPERM) return 0;
#else
    (void)isLink;
    errno = ENOTSUP;
#endif
    return errno == ENOTSUP ? 0 : errno;
}

void removeAttributeBelow(const std::string& path, const std::string& name, std::string& firstError) {
    auto note = [&](std::string text) {
        if (firstError.empty()) firstError = std::move(text);
    };
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return note(osError("lstat", path, errno));
    if (int err = removeOwnAttribute(path, name, S_ISLNK(st.st_mode))) note(osError("removexattr " + name, path, err));
    if (!S_ISDIR(st.st_mode)) return;
    std::vector<std::string> names;
    if (!listDirSorted(path, names)) return note(osError("open", path, errno));
    for (const auto& entry : names) removeAttributeBelow(joinPath(path, entry), name, firstError);
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::string lookPath(const std::string& name) {
    if (name.empty()) return "";
    if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
    const char* path = std::getenv("PATH");
    if (!path) return "";
    std::string_view rest(path);
    for (;;) {
        std::size_t end = rest.find(':');
        std::string_view dir = rest.substr(0, end);
        std::string candidate = joinPath(dir.empty() ? std::string(".") : std::string(dir), name);
        if (isExecutableFile(candidate)) return candidate;
        if (end == std::string_view::npos) return "";
        rest.remove_prefix(end + 1);
    }
}

bool listDirSorted(const std::string& dir, std::vector<std::string>& names) {
    names.clear();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());  // std::string compares bytes
    return true;
}

void makeDirectories(const std::string& path) {
    for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        std::string prefix = pos == std::string::npos ? path : path.substr(0, pos);
        if (!prefix.empty()) ::mkdir(prefix.c_str(), 0755);
        if (pos == std::string::npos) break;
    }
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string baseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string dirName(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string toLower(std::string text) {
    // ASCII only, whatever locale the desktop shell installed.
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Status removeAttributeInTree(const std::string& root, const std::string& name) {
    std::string firstError;
    removeAttributeBelow(root, name, firstError);
    if (!firstError.empty()) return fail(std::move(firstError));
    return {};
}

int fullSync(int fd) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    // Some file systems (network shares, FAT) do not offer it; fsync is what they have.
    if (errno != ENOTSUP && errno != ENOTTY && errno != EINVAL) return -1;
#endif
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

void WriteBehind::reached([[maybe_unused]] int fd, [[maybe_unused]] int64_t end) {
#ifdef __linux__
    // Large enough that the disk gets long runs, small enough that two in flight cost little memory.
    constexpr int64_t kWindow = 16 << 20;
    while (end - started_ >= kWindow) {
        ::sync_file_range(fd, started_, kWindow, SYNC_FILE_RANGE_WRITE);
        // Waits only when the disk is slower than the download, and then the final sync would
        // have waited just as long.
        if (started_ >= kWindow)
            ::sync_file_range(fd, started_ - kWindow, kWindow,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        started_ += kWindow;
    }
#endif
}

Result<ReplacementFile> ReplacementFile::create(const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail("open " + target + ": not a regular file");
    for (int attempt = 0;; ++attempt) {
        std::string temp = temporarySibling(target);
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) return ReplacementFile(target, std::move(temp), std::move(fd));
        if (errno != EEXIST || attempt == 16) return fail(osError("open", temp, errno));
    }
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})), fd_(std::move(other.fd_)) {}

Status ReplacementFile::commit(mode_t mode) {
    auto abandon = [this](std::string text) {
        fd_.reset();
        ::unlink(temp_.c_str());
        temp_.clear();
        return fail(std::move(text));
    };
    if (temp_.empty()) return fail("write " + target_ + ": already committed");
    if (::fchmod(fd_.get(), mode) != 0) return abandon(osError("chmod", temp_, errno));
    if (fullSync(fd_.get()) != 0) return abandon(osError("sync", temp_, errno));
    if (::close(fd_.release()) != 0) return abandon(osError("close", temp_, errno));
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        int err = errno;
        return abandon("rename " + temp_ + " " + target_ + ": " + std::strerror(err));
    }
    temp_.clear();
    return {};
}

ReplacementFile::~ReplacementFile() {
    fd_.reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
}


Status removeTreeAt(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fail("remove " + path + ": " + ec.message());
    return {};
}

void syncDirectory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fullSync(fd);
    ::close(fd);
}

std::string xdgBaseDir(const char* variable, const std::string& fallback) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    const char* home = std::getenv("HOME");
    return joinPath(home ? home : "", fallback);
}

}  // namespace tolvar

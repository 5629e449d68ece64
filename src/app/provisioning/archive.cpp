#include "app/provisioning/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/files.hpp"


namespace tolvar {
namespace {

std::string errnoText(const std::string& op, const std::string& path, int err) {
    return op + " " + path + ": " + std::strerror(err);
}


}  // namespace

void TarGzReader::Free::operator()(struct archive* a) const { archive_read_free(a); }

std::string TarGzReader::lastError() const {
    const char* text = archive_error_string(a_.get());
    return text && *text ? text : "archive read error";
}

Result<TarGzReader> TarGzReader::open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(errnoText("open", path, errno));

    std::unique_ptr<struct archive, Free> a(archive_read_new());
    if (!a) return fail("archive: out of memory");
    // Only gzip and tar: nothing else is ever accepted as a release archive.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    int opened = archive_read_open_fd(a.get(), fd.get(), 64 * 1024);
    // Without a gzip header libarchive would happily read the bytes as they stand.
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return fail("gzip: invalid header");
    if (opened != ARCHIVE_OK) {
        const char* text = archive_error_string(a.get());
        return fail(text && *text ? text : "archive read error");
    }
    return TarGzReader(std::move(fd), std::move(a));
}

Result<std::optional<TarEntry>> TarGzReader::next() {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a_.get(), &e);
    if (r == ARCHIVE_EOF) return std::optional<TarEntry>{};
    // ARCHIVE_WARN still yields a usable header (for example an unknown pax keyword).
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(lastError());

    TarEntry entry;
    const char* p = archive_entry_pathname(e);
    entry.path = p ? p : "";
    entry.name = lastPathElement(entry.path);
    entry.regularFile = archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
                        archive_entry_symlink(e) == nullptr;
    if (archive_entry_filetype(e) == AE_IFLNK && archive_entry_hardlink(e) == nullptr) {
        const char* target = archive_entry_symlink(e);
        entry.symlink = true;
        entry.linkTarget = target ? target : "";
    }
    return std::optional<TarEntry>(std::move(entry));
}

Status TarGzReader::copyTo(int fd, const std::string& target) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
        la_ssize_t n = archive_read_data(a_.get(), buf.data(), buf.size());
        if (n == 0) return {};
        if (n < 0) {
            if (n == ARCHIVE_WARN) continue;
            return fail(lastError());
        }
        if (auto w = writeAll(fd, buf.data(), static_cast<std::size_t>(n), target); !w) return w;
    }
}

std::string lastPathElement(const std::string& entryPath) {
    std::string p = entryPath;
    while (!p.empty() && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace tolvar

#include "tar_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "support/test_support.hpp"

namespace tolvar::testing {
namespace {

la_ssize_t appendTo(struct archive*, void* out, const void* buf, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
}

void check(struct archive* a, int r) {
    if (r < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a) ? archive_error_string(a) : "libarchive");
}

}  // namespace

std::string buildTarGz(const std::vector<TarItem>& items, bool gzip) {
    std::string out;
    struct archive* a = archive_write_new();
    if (gzip) check(a, archive_write_add_filter_gzip(a));
    check(a, archive_write_set_format_pax_restricted(a));
    check(a, archive_write_open(a, &out, nullptr, appendTo, nullptr));
    for (const auto& item : items) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, item.path.c_str());
        archive_entry_set_perm(e, static_cast<mode_t>(item.mode));
        archive_entry_set_mtime(e, 1700000000, 0);
        switch (item.kind) {
            case TarItem::File:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_size(e, static_cast<la_int64_t>(item.data.size()));
                break;
            case TarItem::Dir:
                archive_entry_set_filetype(e, AE_IFDIR);
                break;
            case TarItem::Symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, item.data.c_str());
                break;
            case TarItem::Hardlink:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, item.data.c_str());
                break;
            case TarItem::CharDevice:
                archive_entry_set_filetype(e, AE_IFCHR);
                archive_entry_set_rdevmajor(e, 1);
                archive_entry_set_rdevminor(e, 3);
                break;
            case TarItem::Fifo:
                archive_entry_set_filetype(e, AE_IFIFO);
                break;
        }
        check(a, archive_write_header(a, e));
        if (item.kind == TarItem::File && !item.data.empty()) {
            archive_write_data(a, item.data.data(), item.data.size());
        }
        archive_entry_free(e);
    }
    check(a, archive_write_close(a));
    archive_write_free(a);
    return out;
}

std::string gzipBytes(const std::string& data) {
    std::string out;
    struct archive* a = archive_write_new();
    check(a, archive_write_add_filter_gzip(a));
    check(a, archive_write_set_format_raw(a));
    check(a, archive_write_open(a, &out, nullptr, appendTo, nullptr));
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "data");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    check(a, archive_write_header(a, e));
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
    check(a, archive_write_close(a));
    archive_write_free(a);
    return out;
}

std::string writeArchive(const std::string& dir, const std::string& name, const std::string& bytes) {
    std::string path = dir + "/" + name;
    writeFile(path, bytes);
    return path;
}

}  // namespace tolvar::testing

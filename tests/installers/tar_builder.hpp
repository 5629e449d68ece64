#pragma once
// Real gzip-compressed tar archives built at test time with libarchive, including the hostile
// kinds an installer must survive (links out of the tree, devices, absolute and "../" names).
#include <string>
#include <vector>

namespace tolvar::testing {

struct TarItem {
    enum Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
    Kind kind = File;
    std::string path;
    std::string data;  // contents for File; link target for Symlink and Hardlink
    int mode = 0644;
};

inline TarItem tarFile(std::string path, std::string data, int mode = 0644) {
    return {TarItem::File, std::move(path), std::move(data), mode};
}
inline TarItem tarSymlink(std::string path, std::string target) {
    return {TarItem::Symlink, std::move(path), std::move(target), 0777};
}
inline TarItem tarHardlink(std::string path, std::string target) {
    return {TarItem::Hardlink, std::move(path), std::move(target), 0644};
}
inline TarItem tarDir(std::string path) { return {TarItem::Dir, std::move(path), "", 0755}; }

// The archive's bytes: pax tar, gzip-compressed unless `gzip` is false.
std::string buildTarGz(const std::vector<TarItem>& items, bool gzip = true);

// Plain gzip of `data`, no tar inside.
std::string gzipBytes(const std::string& data);

// Writes bytes to a file and returns its path.
std::string writeArchive(const std::string& dir, const std::string& name, const std::string& bytes);

}  // namespace tolvar::testing

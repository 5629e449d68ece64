// A release archive as the installers unpack it: entry by entry, regular files only, each
// written under its last path element inside the target folder, at most so many entries.
// Invariant: nothing is created outside the target folder (the folder around it holds only the
// target), everything inside it is a regular file named by one path element, never a link,
// device or folder, and no file holds more bytes than the archive could carry.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/provisioning/archive.hpp"
#include "support/files.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Sandbox {
    std::string root, target, archive;
    ~Sandbox() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        std::filesystem::remove(archive, ec);
    }
};

const Sandbox& sandbox() {
    static const Sandbox box = [] {
        // A memory-backed folder where there is one: every entry is synced before it is kept.
        std::string pattern = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/fuzz_archive.XXXXXX";
        char* dir = ::mkdtemp(pattern.data());
        if (!dir) std::abort();
        Sandbox b{dir, std::string(dir) + "/target", std::string(dir) + ".tgz"};
        if (::mkdir(b.target.c_str(), 0700) != 0) std::abort();
        return b;
    }();
    return box;
}

std::vector<std::string> list(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) std::abort();
    while (auto* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Sandbox& box = sandbox();
    {
        std::ofstream out(box.archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto reader = tolvar::TarGzReader::open(box.archive);
    if (reader) {
        for (int entries = 0; entries < 4096; ++entries) {
            auto next = reader->next();
            if (!next || !*next) break;
            const tolvar::TarEntry& entry = **next;
            check(entry.name == tolvar::lastPathElement(entry.path));
            check(entry.name.find('/') == std::string::npos);
            if (!entry.regularFile || entry.name.empty() || entry.name == "." || entry.name == "..") continue;
            const std::string target = tolvar::joinPath(box.target, entry.name);
            auto file = tolvar::ReplacementFile::create(target);
            if (!file) continue;
            if (!reader->copyTo(file->fd(), target)) break;
            if (!file->commit(0644)) continue;
        }
    }

    // Only the target folder beside nothing, and only plain files in it.
    check(list(box.root) == std::vector<std::string>{"target"});
    for (const auto& name : list(box.target)) {
        struct stat st {};
        const std::string path = box.target + "/" + name;
        check(::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
        check(static_cast<uint64_t>(st.st_size) <= uint64_t{1032} * size + (1u << 20));
        ::unlink(path.c_str());
    }
    ::unlink(box.archive.c_str());
    return 0;
}

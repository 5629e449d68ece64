// A downloaded release as the installer unpacks it into its staging folder: the first byte picks
// the release's shape (the macOS runtime, the Linux runtime with its library chains, a tunnel
// client alone in an archive, a bare program), the rest is the downloaded file.
// Invariant: nothing is created outside the staging folder; inside it are only regular files
// and links named by one path element, never a folder or device; a link, even one the install
// then refuses, names a file beside it; an install that succeeds has its program as a regular
// file and every link ending at a regular file of the folder; no file holds more bytes than the
// download could carry.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/provisioning/release_assets.hpp"
#include "app/provisioning/release_install.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace tolvar;

struct Sandbox {
    std::string root, staging, download;
    ~Sandbox() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        std::filesystem::remove(download, ec);
    }
};

const Sandbox& sandbox() {
    static const Sandbox box = [] {
        // A memory-backed folder where there is one: every entry is synced before it is kept.
        std::string pattern =
            std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/fuzz_release_install.XXXXXX";
        char* dir = ::mkdtemp(pattern.data());
        if (!dir) std::abort();
        return Sandbox{dir, std::string(dir) + "/staging", std::string(dir) + ".download"};
    }();
    return box;
}

std::vector<std::string> list(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    FUZZ_CHECK(d != nullptr);
    while (auto* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
}

ReleaseAsset assetFor(uint8_t pick) {
    const Settings settings;
    switch (pick % 4) {
        case 0: return llamaAsset(Platform::MacArm64, settings);
        case 1: return llamaAsset(Platform::LinuxX64, settings);
        case 2: return cloudflaredAsset(Platform::MacArm64, settings);
        default: return cloudflaredAsset(Platform::LinuxX64, settings);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Sandbox& box = sandbox();
    const ReleaseAsset asset = assetFor(data[0]);
    {
        const int fd = ::open(box.download.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        FUZZ_CHECK(fd >= 0);
        FUZZ_CHECK(::write(fd, data + 1, size - 1) == static_cast<ssize_t>(size - 1));
        ::close(fd);
    }
    FUZZ_CHECK(::mkdir(box.staging.c_str(), 0700) == 0);
    StatusBoard board;
    const bool installed = unpackRelease(asset, box.download, box.staging, board).has_value();

    FUZZ_CHECK(list(box.root) == std::vector<std::string>{"staging"});
    for (const auto& name : list(box.staging)) {
        const std::string path = box.staging + "/" + name;
        struct stat st {};
        FUZZ_CHECK(::lstat(path.c_str(), &st) == 0);
        FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
        if (S_ISREG(st.st_mode)) FUZZ_CHECK(static_cast<uint64_t>(st.st_size) <= uint64_t{1032} * size + (1u << 20));
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
            FUZZ_CHECK(n > 0 && std::string(target, static_cast<std::size_t>(n)).find('/') == std::string::npos);
            if (installed) {
                struct stat end {};
                FUZZ_CHECK(::stat(path.c_str(), &end) == 0 && S_ISREG(end.st_mode));
            }
        }
    }
    if (installed) {
        struct stat st {};
        FUZZ_CHECK(::lstat((box.staging + "/" + asset.program).c_str(), &st) == 0 && S_ISREG(st.st_mode));
    }
    std::error_code ec;
    std::filesystem::remove_all(box.staging, ec);
    return 0;
}

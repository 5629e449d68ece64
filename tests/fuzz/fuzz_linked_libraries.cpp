// A program file as the installer reads it for the libraries it links: ELF for Linux, Mach-O
// (thin or universal) for macOS, read from the bytes alone.
// Invariant: no read outside the file; every name reported is non-empty and stands in the file
// byte for byte; a file that is no program for the platform is an error, never a crash.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/provisioning/linked_libraries.hpp"
#include "fuzz_check.hpp"

namespace {

const std::string& scratchFile() {
    static const std::string path = [] {
        // A memory-backed folder where there is one.
        std::string pattern = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/fuzz_linked.XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) std::abort();
        ::close(fd);
        std::atexit([] { ::unlink(scratchFile().c_str()); });
        return pattern;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = scratchFile();
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        FUZZ_CHECK(fd >= 0);
        FUZZ_CHECK(::write(fd, data, size) == static_cast<ssize_t>(size));
        ::close(fd);
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (auto platform : {tolvar::Platform::LinuxX64, tolvar::Platform::MacArm64}) {
        auto libraries = tolvar::linkedLibraries(path, platform);
        if (!libraries) continue;
        for (const auto& name : *libraries) {
            FUZZ_CHECK(!name.empty() && name.find('\0') == std::string::npos);
            FUZZ_CHECK(bytes.find(name) != std::string_view::npos);
        }
    }
    return 0;
}

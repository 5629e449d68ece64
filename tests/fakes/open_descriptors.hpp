#pragma once
// For the stand-ins: writes the descriptors this process holds, one number a line, to a file.
// Called first thing in main, so it lists what the process was started with: the real programs
// would inherit exactly the same.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace fakes {

inline void listOpenDescriptors(const char* envName) {
    const char* path = std::getenv(envName);
    if (!path || !*path) return;
#ifdef __linux__
    DIR* dir = ::opendir("/proc/self/fd");
#else
    DIR* dir = ::opendir("/dev/fd");
#endif
    if (!dir) return;
    std::string text;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) text += std::to_string(fd) + "\n";
    }
    ::closedir(dir);
    const std::string temp = std::string(path) + ".tmp";
    const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return;
    (void)!::write(out, text.data(), text.size());
    ::close(out);
    ::rename(temp.c_str(), path);
}

}  // namespace fakes

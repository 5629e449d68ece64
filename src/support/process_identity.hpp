#pragma once
// What tells one process apart from a later one that happens to get the same pid: the program it
// runs and the moment it started. Read from /proc on Linux and from the kernel (libproc) on macOS.
//
// Thread-safe.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tolvar {

struct ProcessIdentity {
    std::string program;  // the executable's path as the system has it (links resolved)
    // When the process started, in the system's own unit: clock ticks since boot on Linux,
    // microseconds since the epoch on macOS. Only compared with another reading on this machine.
    uint64_t startTime = 0;

    bool operator==(const ProcessIdentity&) const = default;
};

// The identity of a running process; nothing for one that is gone, a zombie (on Linux), or one
// this user may not inspect.
std::optional<ProcessIdentity> processIdentity(pid_t pid);

}  // namespace tolvar

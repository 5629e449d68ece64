#pragma once
// Child processes over posix_spawn: argument vector (never a shell), working directory,
// standard streams, wait with exit status, SIGKILL.
//
// Thread safety: every method of ChildProcess may be called from any thread. kill() never
// signals a recycled pid: the child is reaped under the same lock that kill() takes.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/unique_fd.hpp"

namespace tolvar {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A pipe whose two ends are close-on-exec in this process.
Result<Pipe> makePipe();

struct SpawnOptions {
    // A path, or a bare name that is looked up on PATH.
    std::string program;
    std::vector<std::string> args;  // without argv[0]
    std::string workingDir;         // empty: inherit
    // For each stream: empty = the null device; a descriptor = that descriptor (for a pipe, its
    // write or read end). Descriptors are closed in this process once the child exists.
    UniqueFd stdinFd;
    UniqueFd stdoutFd;
    UniqueFd stderrFd;
    bool inheritStdout = false;  // use this process's own stream instead of the null device
    bool inheritStderr = false;
};

class ChildProcess {
public:
    static Result<std::shared_ptr<ChildProcess>> spawn(SpawnOptions options);

    pid_t pid() const { return pid_; }

    // Blocks until the child ends. Success for exit status 0; otherwise an error whose text is
    // "exit status N" or "signal: killed" (the signal's short name). Call from one thread only.
    Status wait();

    // SIGKILL unless the child has already been reaped. The outcome is ignored.
    void kill();

    bool exited() const;

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_;
    mutable std::mutex mu_;
    bool reaped_ = false;
};

// Runs a program to its end and returns its standard output. Standard error goes to the null
// device. Fails when the program cannot be started or ends with a non-zero status.
Result<std::string> runCapture(const std::string& program, const std::vector<std::string>& args);

// Runs a program to its end with all streams on the null device.
Status runQuiet(const std::string& program, const std::vector<std::string>& args);

}  // namespace tolvar

#pragma once
// Child processes over posix_spawn: argument vector (never a shell), working directory,
// standard streams, wait with exit status, SIGKILL.
//
// Only the standard streams reach a child: the spawn closes every other descriptor (whatever
// Qt, the web engine or a library opened without close-on-exec), on Linux with
// posix_spawn_file_actions_addclosefrom_np, on macOS with POSIX_SPAWN_CLOEXEC_DEFAULT.
//
// A leashed child runs under tolvar-leash (src/leash/main.cpp), a helper beside the executable
// that kills it as soon as this process is gone, even after a SIGKILL; see docs/architecture.md.
//
// Thread safety: every method of ChildProcess may be called from any thread. kill() never
// signals a recycled pid: the child is reaped under the same lock that kill() takes.
#include <sys/types.h>

#include <chrono>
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
    std::string program = {};
    std::vector<std::string> args = {};  // without argv[0]
    std::string workingDir = {};         // empty: inherit
    // For each stream: empty = the null device; a descriptor = that descriptor (for a pipe, its
    // write or read end). Descriptors are closed in this process once the child exists.
    UniqueFd stdinFd = {};
    UniqueFd stdoutFd = {};
    UniqueFd stderrFd = {};
    bool inheritStdout = false;  // use this process's own stream instead of the null device
    bool inheritStderr = false;
    // Under the leash: the program ends when this process does, however it ends.
    bool leashed = false;
    // For a leashed child: the folder where it is recorded while it runs (program, pid, start
    // time), so that a later run can end it should it outlive us all the same
    // (endLeftoverChildren). Empty: not recorded.
    std::string recordDir = {};
};

class ChildProcess {
public:
    static Result<std::shared_ptr<ChildProcess>> spawn(SpawnOptions options);

    // The program's pid (for a leashed child, not the helper's).
    pid_t pid() const { return pid_; }

    // Blocks until the child ends. Success for exit status 0; otherwise an error whose text is
    // "exit status N" or "signal: killed" (the signal's short name). Call from one thread only.
    Status wait();

    // SIGKILL unless the child has already been reaped. The outcome is ignored. A leashed
    // child is killed by its leash, which then ends with the same signal.
    void kill();

    bool exited() const;

    // A leashed program still running when its handle goes is killed by its leash.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

private:
    ChildProcess(pid_t pid, pid_t reapPid, UniqueFd leash, std::string recordDir)
        : pid_(pid), reapPid_(reapPid), leash_(std::move(leash)), recordDir_(std::move(recordDir)) {}
    static Result<std::shared_ptr<ChildProcess>> spawnLeashed(SpawnOptions options);
    pid_t pid_;
    pid_t reapPid_;   // the process this one waits for: the program itself or its leash
    mutable std::mutex mu_;
    UniqueFd leash_;  // write end of the leash pipe; closing it ends the program
    std::string recordDir_;
    bool reaped_ = false;
};

// The helper that leashed children run under: tolvar-leash beside this process's executable.
std::string leashProgram();
// A helper program of ours installed beside this process's executable (the bare name when the
// executable cannot be found).
std::string besideExecutable(const std::string& name);

// Runs a program to its end and returns its standard output. Standard error goes to the null
// device. Fails when the program cannot be started or ends with a non-zero status.
Result<std::string> runCapture(const std::string& program, const std::vector<std::string>& args);

struct CapturedRun {
    std::string output;        // standard output, at most the cap's bytes
    Status exit;               // as ChildProcess::wait reports it
    bool timedOut = false;     // killed at the time limit
    bool interrupted = false;  // killed when `interruptFd` turned readable
};
// Runs a program under the leash with a time limit: its standard output (up to `maxBytes`; the
// rest is read and dropped) and how it ended. A program still running at the limit, or when
// `interruptFd` (if not -1) turns readable, is killed. Fails only when the program cannot be
// started.
Result<CapturedRun> runCaptureWithin(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit, std::size_t maxBytes, int interruptFd = -1);

// Runs a program to its end with all streams on the null device.
Status runQuiet(const std::string& program, const std::vector<std::string>& args);

}  // namespace tolvar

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
// Waits after a kill are bounded. A process stuck in the kernel (uninterruptible sleep inside a
// driver) does not end on SIGKILL until the kernel lets it, which may be never; so a kill gives
// the child a patience, and waits that honour it give up once it has run out: the caller logs
// the child and leaves it to the reaper (child_reaper.hpp), and start-up or quit go on.
//
// Thread safety: every method of ChildProcess may be called from any thread, but only one thread
// waits at a time. kill() never signals a recycled pid: the child is reaped under the same lock
// that kill() takes.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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
    // How long waits go on after a kill: a stop's, and a quit's (two children that never end,
    // the server and the tunnel client, still leave a quit well within two seconds).
    static constexpr std::chrono::milliseconds kStopPatience{3'000};
    static constexpr std::chrono::milliseconds kQuitPatience{600};

    static Result<std::shared_ptr<ChildProcess>> spawn(SpawnOptions options);

    // The program's pid (for a leashed child, not the helper's).
    pid_t pid() const { return pid_; }
    // The program as it was spawned.
    const std::string& program() const { return program_; }

    // Blocks until the child ends, however long. Success for exit status 0; otherwise an error
    // whose text is "exit status N" or "signal: killed" (the signal's short name). For children
    // nobody kills (short tools that end by themselves).
    Status wait();
    // Blocks until the child ends, as wait(); but once the child has been killed and the kill's
    // patience has run out without its end: nothing (it will not die; leave it to the reaper).
    std::optional<Status> waitUnlessStuck();
    // Waits at most `limit` for the end: nothing when the child still runs then.
    std::optional<Status> waitFor(std::chrono::milliseconds limit);

    // SIGKILL unless the child has already been reaped; the outcome is ignored. A leashed child
    // is killed by its leash, which then ends with the same signal. Waits give up `patience`
    // after the first kill (a later kill may shorten it, never lengthen it).
    void kill(std::chrono::milliseconds patience = kStopPatience);

    bool exited() const;
    // Killed, not reaped, and its patience has run out: waits have given up on it.
    bool stuck() const;

    // A leashed program still running when its handle goes is killed by its leash.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

private:
    using Clock = std::chrono::steady_clock;
    ChildProcess(pid_t pid, pid_t reapPid, UniqueFd leash, std::string program, std::string recordDir);
    static Result<std::shared_ptr<ChildProcess>> spawnLeashed(SpawnOptions options);
    // Until the child has ended (true) or `until` has come (false); with `honourPatience`, also
    // false once a kill's patience has run out. Leaves the child unreaped.
    bool awaitEnd(std::optional<Clock::time_point> until, bool honourPatience);
    bool endedNow() const;
    Status reap();

    const pid_t pid_;
    const pid_t reapPid_;  // the process this one waits for: the program itself or its leash
    const std::string program_;
    mutable std::mutex mu_;
    UniqueFd leash_;  // write end of the leash pipe; closing it ends the program
    const std::string recordDir_;
    bool reaped_ = false;
    std::optional<Clock::time_point> giveUpAt_;  // set by the first kill
    // Linux: a pidfd of reapPid_, readable once it has ended, so a wait sleeps in poll() until
    // the end or a kill, whichever comes first. Elsewhere (or without pidfds) waits look every
    // quarter of a second.
    UniqueFd endFd_;
    UniqueFd wakeRead_;  // kill() writes a byte to wakeWrite_: a waiter starts its patience
    UniqueFd wakeWrite_;
};

// Test seam. While `hides` answers true for a child's program (as spawned), every wait finds
// that child still running, as it would find one stuck in the kernel in uninterruptible sleep:
// no signal ends that, and a test cannot make it on demand. Null removes the seam. Tests only.
void hideChildEndsForTesting(std::function<bool(const std::string& program)> hides);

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
    bool stuck = false;        // killed, it did not end within the kill's patience: left to the reaper
    pid_t pid = 0;             // the program's
};
// Runs a program under the leash with a time limit: its standard output (up to `maxBytes`; the
// rest is read and dropped) and how it ended. A program still running at the limit, or when
// `interruptFd` (if not -1) turns readable, is killed (with a quit's patience when interrupted)
// and waited for within the kill's patience; one that does not end then is left to the reaper.
// Fails only when the program cannot be started.
Result<CapturedRun> runCaptureWithin(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit, std::size_t maxBytes, int interruptFd = -1);

// Runs a program to its end with all streams on the null device.
Status runQuiet(const std::string& program, const std::vector<std::string>& args);

}  // namespace tolvar

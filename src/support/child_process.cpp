#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <thread>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "support/child_records.hpp"
#include "support/files.hpp"

extern char** environ;

namespace tolvar {
namespace {

// Serialises descriptor creation with spawning, so a pipe end made by one thread can never leak
// into a child spawned by another before it is marked close-on-exec (no pipe2 on macOS).
std::mutex& spawnMutex() {
    static std::mutex mu;
    return mu;
}

std::string errnoText(int err) { return std::strerror(err); }

const char* signalName(int sig) {
    switch (sig) {
        case SIGKILL: return "killed";
        case SIGTERM: return "terminated";
        case SIGINT: return "interrupt";
        case SIGHUP: return "hangup";
        case SIGQUIT: return "quit";
        case SIGABRT: return "aborted";
        case SIGSEGV: return "segmentation fault";
        case SIGBUS: return "bus error";
        case SIGILL: return "illegal instruction";
        case SIGFPE: return "floating point exception";
        case SIGPIPE: return "broken pipe";
        default: return nullptr;
    }
}

Status statusFromWait(int status) {
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        if (code == 0) return {};
        return fail("exit status " + std::to_string(code));
    }
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* name = signalName(sig);
        return fail(std::string("signal: ") + (name ? name : "signal " + std::to_string(sig)));
    }
    return fail("unknown wait status " + std::to_string(status));
}

bool isEndReport(const siginfo_t& info) {
    return info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
}

// Returns once the child has ended (or cannot be waited for), leaving it unreaped. macOS also
// reports a stopped or continued child here despite WEXITED alone; the blocking reap that follows
// would then hold the lock that kill() needs, and shutdown would hang on a stopped child. Such a
// report is not consumed by WNOWAIT and would come back at once, so the next look waits a moment.
void waitForEnd(pid_t pid) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (isEndReport(info)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Result<Pipe> makePipeLocked() {
    int fds[2];
#ifdef __linux__
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
#else
    if (::pipe(fds) != 0) return fail("pipe: " + errnoText(errno));
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

Result<Pipe> makePipe() {
    std::lock_guard lock(spawnMutex());
    return makePipeLocked();
}

namespace {

// The leash finds its pipe's read end at 3 and the report pipe at 4 (see src/leash/main.cpp):
// the highest descriptor that spawning places.
constexpr int kReportFd = 4;

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define TOLVAR_SPAWN_CLOSEFROM 1
#endif

struct SpawnPlan {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnPlan() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnPlan() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnPlan(const SpawnPlan&) = delete;
    SpawnPlan& operator=(const SpawnPlan&) = delete;
};

// Standard streams, working directory, signals, and every other descriptor closed. `extra`
// names descriptors the file actions place at 3, 4, ... (sources above them).
void planSpawn(SpawnPlan& plan, const SpawnOptions& options, const std::vector<int>& extra) {
    auto* actions = &plan.actions;
    auto wire = [&](const UniqueFd& fd, bool inherit, int target, int nullFlags) {
        if (fd) {
            posix_spawn_file_actions_adddup2(actions, fd.get(), target);
        } else if (!inherit) {
            posix_spawn_file_actions_addopen(actions, target, "/dev/null", nullFlags, 0);
        } else {
#ifdef __APPLE__
            // Under POSIX_SPAWN_CLOEXEC_DEFAULT even our own stream needs naming to be passed on.
            posix_spawn_file_actions_addinherit_np(actions, target);
#endif
        }
    };
    wire(options.stdinFd, false, STDIN_FILENO, O_RDONLY);
    wire(options.stdoutFd, options.inheritStdout, STDOUT_FILENO, O_WRONLY);
    wire(options.stderrFd, options.inheritStderr, STDERR_FILENO, O_WRONLY);
    int next = STDERR_FILENO + 1;
    for (int fd : extra) posix_spawn_file_actions_adddup2(actions, fd, next++);
#ifdef TOLVAR_SPAWN_CLOSEFROM
    posix_spawn_file_actions_addclosefrom_np(actions, next);
#endif
    if (!options.workingDir.empty()) {
        posix_spawn_file_actions_addchdir_np(actions, options.workingDir.c_str());
    }

    // A child starts with default signal handling and an empty mask, whatever this process did.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&plan.attr, &none);
    posix_spawnattr_setsigdefault(&plan.attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
    // Only what the file actions name reaches the child (the dup2 targets above).
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&plan.attr, flags);
}

Result<pid_t> spawnWith(SpawnPlan& plan, const std::string& program, std::vector<char*>& argv) {
    pid_t pid = -1;
    int rc;
    {
        std::lock_guard lock(spawnMutex());
        bool searchPath = program.find('/') == std::string::npos;
        rc = searchPath ? posix_spawnp(&pid, program.c_str(), &plan.actions, &plan.attr, argv.data(), environ)
                        : posix_spawn(&pid, program.c_str(), &plan.actions, &plan.attr, argv.data(), environ);
    }
    if (rc != 0) return fail("fork/exec " + program + ": " + errnoText(rc));
    return pid;
}

// A descriptor numbered above `floor`, so that placing another at 3 or 4 cannot overwrite it.
Status lift(UniqueFd& fd, int floor) {
    if (fd.get() > floor) return {};
    int high = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, floor + 1);
    if (high < 0) return fail("dup: " + errnoText(errno));
    fd.reset(high);
    return {};
}

void reapNow(pid_t pid) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::string besideExecutable(const std::string& name) {
    static const std::string dir = [] {
        std::string self;
#ifdef __linux__
        char buf[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0) self.assign(buf, static_cast<std::size_t>(n));
#elif defined(__APPLE__)
        char buf[PATH_MAX];
        uint32_t size = sizeof buf;
        char resolved[PATH_MAX];
        if (_NSGetExecutablePath(buf, &size) == 0 && ::realpath(buf, resolved)) self = resolved;
#endif
        return self.empty() ? std::string() : dirName(self);
    }();
    return dir.empty() ? name : joinPath(dir, name);
}

std::string leashProgram() { return besideExecutable("tolvar-leash"); }

Result<std::shared_ptr<ChildProcess>> ChildProcess::spawn(SpawnOptions options) {
    if (options.leashed) return spawnLeashed(std::move(options));
    SpawnPlan plan;
    planSpawn(plan, options, {});
    std::vector<char*> argv;
    argv.push_back(options.program.data());
    for (auto& a : options.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto pid = spawnWith(plan, options.program, argv);
    if (!pid) return std::unexpected(pid.error());
    return std::shared_ptr<ChildProcess>(new ChildProcess(*pid, *pid, UniqueFd(), ""));
}

Result<std::shared_ptr<ChildProcess>> ChildProcess::spawnLeashed(SpawnOptions options) {
    auto leashPipe = makePipe();
    if (!leashPipe) return std::unexpected(leashPipe.error());
    auto reportPipe = makePipe();
    if (!reportPipe) return std::unexpected(reportPipe.error());
    if (auto st = lift(leashPipe->read, kReportFd); !st) return std::unexpected(st.error());
    if (auto st = lift(reportPipe->write, kReportFd); !st) return std::unexpected(st.error());

    SpawnPlan plan;
    planSpawn(plan, options, {leashPipe->read.get(), reportPipe->write.get()});
    const std::string leash = leashProgram();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(leash.c_str()));
    argv.push_back(options.program.data());
    for (auto& a : options.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto leashPid = spawnWith(plan, leash, argv);
    if (!leashPid) return std::unexpected(leashPid.error());
    leashPipe->read.reset();
    reportPipe->write.reset();

    // "P" and the program's pid, then the end once it runs; or "E" and why it could not.
    pid_t programPid = -1;
    int execError = 0;
    char message[1 + sizeof(int32_t)];
    std::size_t have = 0;
    for (;;) {
        ssize_t n = ::read(reportPipe->read.get(), message + have, sizeof message - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        if (have < sizeof message) continue;
        int32_t value;
        std::memcpy(&value, message + 1, sizeof value);
        if (message[0] == 'P') programPid = static_cast<pid_t>(value);
        if (message[0] == 'E') execError = value;
        have = 0;
    }
    if (execError != 0 || programPid <= 0) {
        leashPipe->write.reset();
        reapNow(*leashPid);
        if (execError != 0) return fail("fork/exec " + options.program + ": " + errnoText(execError));
        return fail("fork/exec " + options.program + ": " + leash + " ended before starting it");
    }
    if (!options.recordDir.empty()) recordChild(options.recordDir, programPid);
    return std::shared_ptr<ChildProcess>(
        new ChildProcess(programPid, *leashPid, std::move(leashPipe->write), options.recordDir));
}

Status ChildProcess::wait() {
    // Wait without reaping, then reap under the lock: while the child is a zombie its pid cannot
    // be reused, so kill() racing this never hits another process.
    waitForEnd(reapPid_);
    int status = 0;
    {
        std::lock_guard lock(mu_);
        if (reaped_) return fail("wait: process already reaped");
        pid_t r;
        do {
            r = ::waitpid(reapPid_, &status, 0);
        } while (r < 0 && errno == EINTR);
        reaped_ = true;
        leash_.reset();
        if (r < 0) return fail("wait: " + errnoText(errno));
    }
    // The leash has reaped the program before it ended itself: that pid is history now.
    if (!recordDir_.empty()) forgetChild(recordDir_, pid_);
    return statusFromWait(status);
}

void ChildProcess::kill() {
    std::lock_guard lock(mu_);
    if (reaped_) return;
    if (reapPid_ == pid_) {
        ::kill(pid_, SIGKILL);
        return;
    }
    // The leash kills the program once its pipe ends; a stopped leash is woken to do so.
    leash_.reset();
    ::kill(reapPid_, SIGCONT);
}

bool ChildProcess::exited() const {
    std::lock_guard lock(mu_);
    return reaped_;
}

ChildProcess::~ChildProcess() = default;

namespace {

// Starts `program` with its standard output on a pipe whose read end lands in `readEnd`.
Result<std::shared_ptr<ChildProcess>> spawnCapturing(const std::string& program, const std::vector<std::string>& args,
                                                     bool leashed, UniqueFd& readEnd) {
    auto pipe = makePipe();
    if (!pipe) return std::unexpected(pipe.error());
    SpawnOptions opts;
    opts.program = program;
    opts.args = args;
    opts.stdoutFd = std::move(pipe->write);
    opts.leashed = leashed;
    readEnd = std::move(pipe->read);
    return ChildProcess::spawn(std::move(opts));
}

}  // namespace

Result<std::string> runCapture(const std::string& program, const std::vector<std::string>& args) {
    UniqueFd out;
    auto child = spawnCapturing(program, args, false, out);
    if (!child) return std::unexpected(child.error());
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(out.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    auto st = (*child)->wait();
    if (!st) return std::unexpected(st.error());
    return text;
}

Result<CapturedRun> runCaptureWithin(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit, std::size_t maxBytes, int interruptFd) {
    UniqueFd out;
    // Leashed: gone with the app, whatever state it is stuck in.
    auto child = spawnCapturing(program, args, true, out);
    if (!child) return std::unexpected(child.error());

    CapturedRun run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    bool ended = false;  // the program's output reached its end
    while (!ended && !run.timedOut && !run.interrupted) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            break;
        }
        pollfd fds[2] = {{out.get(), POLLIN, 0}, {interruptFd, POLLIN, 0}};
        int ready = ::poll(fds, interruptFd >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (ready < 0 && errno == EINTR) continue;
        // A failing poll cannot tell when the program ends: it is stopped like one out of time.
        if (ready < 0) run.timedOut = true;
        if (ready <= 0) continue;
        if (interruptFd >= 0 && fds[1].revents != 0) {
            run.interrupted = true;
            break;
        }
        ssize_t n = ::read(out.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        ended = n <= 0;
        // Past the cap the rest is read and dropped, so a chatty program never blocks on its pipe.
        if (n > 0 && run.output.size() < maxBytes) {
            run.output.append(buf, std::min(static_cast<std::size_t>(n), maxBytes - run.output.size()));
        }
    }
    if (run.timedOut || run.interrupted) (*child)->kill();
    run.exit = (*child)->wait();
    return run;
}

Status runQuiet(const std::string& program, const std::vector<std::string>& args) {
    SpawnOptions opts;
    opts.program = program;
    opts.args = args;
    auto child = ChildProcess::spawn(std::move(opts));
    if (!child) return std::unexpected(child.error());
    return (*child)->wait();
}

}  // namespace tolvar

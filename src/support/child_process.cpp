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
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include "support/child_reaper.hpp"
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

// How often a wait looks whether the child has ended where it cannot sleep until the end itself
// (no pidfd), and while the test seam hides an end.
constexpr auto kLookEvery = std::chrono::milliseconds(250);

std::mutex gSeamMu;
std::function<bool(const std::string&)> gHideEnd;  // guarded by gSeamMu

bool endHiddenForTesting(const std::string& program) {
    std::lock_guard lock(gSeamMu);
    return gHideEnd && gHideEnd(program);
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

void hideChildEndsForTesting(std::function<bool(const std::string& program)> hides) {
    std::lock_guard lock(gSeamMu);
    gHideEnd = std::move(hides);
}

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
    return std::shared_ptr<ChildProcess>(new ChildProcess(*pid, *pid, UniqueFd(), options.program, ""));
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
        new ChildProcess(programPid, *leashPid, std::move(leashPipe->write), options.program, options.recordDir));
}

ChildProcess::ChildProcess(pid_t pid, pid_t reapPid, UniqueFd leash, std::string program, std::string recordDir)
    : pid_(pid),
      reapPid_(reapPid),
      program_(std::move(program)),
      leash_(std::move(leash)),
      recordDir_(std::move(recordDir)) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    // Close-on-exec by itself. Without one (kernels before 5.3), waits look now and then.
    const long fd = ::syscall(SYS_pidfd_open, reapPid_, 0);
    if (fd >= 0) endFd_.reset(static_cast<int>(fd));
#endif
    if (auto pipe = makePipe()) {
        for (UniqueFd* end : {&pipe->read, &pipe->write}) {
            ::fcntl(end->get(), F_SETFL, ::fcntl(end->get(), F_GETFL) | O_NONBLOCK);
        }
        wakeRead_ = std::move(pipe->read);
        wakeWrite_ = std::move(pipe->write);
    }
}

bool ChildProcess::endedNow() const {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(reapPid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
        if (errno != EINTR) return true;  // cannot be waited for: the reap reports why
    }
    // Nothing to report yet (si_pid stays 0), or, on macOS, a stop or a continue: a report that
    // WNOWAIT does not consume, so it is looked at again after a pause rather than taken for an end.
    if (info.si_pid == 0 || !isEndReport(info)) return false;
    return !endHiddenForTesting(program_);
}

bool ChildProcess::awaitEnd(std::optional<Clock::time_point> until, bool honourPatience) {
    for (;;) {
        if (endedNow()) return true;
        std::optional<Clock::time_point> limit = until;
        if (honourPatience) {
            std::lock_guard lock(mu_);
            if (giveUpAt_ && (!limit || *giveUpAt_ < *limit)) limit = giveUpAt_;
        }
        const auto now = Clock::now();
        if (limit && now >= *limit) return false;

        // Sleep until the end, a kill (which starts the patience) or the limit. The pidfd is
        // left out while the seam hides an end that has come: it would wake us at once.
        const bool watchEnd = endFd_ && !endHiddenForTesting(program_);
        int64_t timeout = watchEnd ? -1 : kLookEvery.count();
        if (limit) {
            const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(*limit - now).count();
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (watchEnd) fds[count++] = pollfd{endFd_.get(), POLLIN, 0};
        if (wakeRead_) fds[count++] = pollfd{wakeRead_.get(), POLLIN, 0};
        const int rc = ::poll(fds, count, static_cast<int>(std::min<int64_t>(timeout, INT_MAX)));
        if (rc < 0 && errno != EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // never spin on a failing poll
        } else if (rc > 0 && wakeRead_) {
            char drained[64];
            while (::read(wakeRead_.get(), drained, sizeof drained) > 0) {
            }
        }
    }
}

Status ChildProcess::reap() {
    // The child has ended (a zombie, whose pid cannot be reused), so this returns at once; it
    // reaps under the lock that kill() takes, so kill() never signals a recycled pid.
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

Status ChildProcess::wait() {
    awaitEnd(std::nullopt, false);
    return reap();
}

std::optional<Status> ChildProcess::waitUnlessStuck() {
    if (!awaitEnd(std::nullopt, true)) return std::nullopt;
    return reap();
}

std::optional<Status> ChildProcess::waitFor(std::chrono::milliseconds limit) {
    if (!awaitEnd(Clock::now() + limit, false)) return std::nullopt;
    return reap();
}

void ChildProcess::kill(std::chrono::milliseconds patience) {
    std::lock_guard lock(mu_);
    if (reaped_) return;
    const auto giveUpAt = Clock::now() + patience;
    if (!giveUpAt_ || giveUpAt < *giveUpAt_) giveUpAt_ = giveUpAt;
    if (wakeWrite_) {
        const char byte = 1;
        (void)!::write(wakeWrite_.get(), &byte, 1);
    }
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

bool ChildProcess::stuck() const {
    std::lock_guard lock(mu_);
    return !reaped_ && giveUpAt_ && Clock::now() >= *giveUpAt_;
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
    run.pid = (*child)->pid();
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
    if (!run.timedOut && !run.interrupted) {
        // Its output has ended; the program may still run (a probe that closed its output and
        // then hangs): it gets what is left of the limit.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (auto end = (*child)->waitFor(std::max(left, std::chrono::milliseconds(0)))) {
            run.exit = std::move(*end);
            return run;
        }
        run.timedOut = true;
    }
    (*child)->kill(run.interrupted ? ChildProcess::kQuitPatience : ChildProcess::kStopPatience);
    // Within the kill's patience; a quit that comes meanwhile shortens it.
    for (;;) {
        if (auto end = (*child)->waitFor(std::chrono::milliseconds(50))) {
            run.exit = std::move(*end);
            return run;
        }
        if ((*child)->stuck()) break;
        pollfd quit{interruptFd, POLLIN, 0};
        if (interruptFd >= 0 && ::poll(&quit, 1, 0) > 0) (*child)->kill(ChildProcess::kQuitPatience);
    }
    run.stuck = true;
    run.exit = fail("it did not end when killed");
    leaveToReaper(std::move(*child));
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

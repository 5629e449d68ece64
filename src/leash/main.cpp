// tolvar-leash: runs one program as its own child and ends it when the app is gone.
//
//   tolvar-leash PROGRAM [ARG...]
//
// The app starts this helper with a pipe's read end on descriptor 3, whose write end only the
// app holds, and a report pipe's write end on descriptor 4. When descriptor 3 reaches its end --
// the app closed it to stop the program, or the app died, however it died (SIGKILL included) --
// the helper sends the program SIGKILL. It then ends the way the program ended (the same exit
// status, or the same signal), so the app waits for it exactly as it would for the program.
//
// Why a helper of our own: a process cannot outlive its ending for anyone else, so something
// outside the app must notice. macOS has no parent-death signal; Linux has one, but it fires
// when the spawning *thread* ends, and the app spawns from short-lived threads. This helper is
// single-threaded, so on Linux it also asks for that signal, which ends the program should the
// helper itself be killed.
//
// Report pipe (descriptor 4): "P" and the program's pid once it exists; "E" and an errno value
// when it could not be executed. The pipe reaches its end once the program has been executed
// (it is close-on-exec), so the app knows the outcome before it goes on.
//
// Only the standard streams reach the program: every other descriptor here is close-on-exec.
// Nothing is printed: the standard streams belong to the program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

constexpr int kLeashFd = 3;
constexpr int kReportFd = 4;
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

int wakeWrite = -1;
volatile sig_atomic_t endAsked = 0;

void wake() {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(wakeWrite, &byte, 1);
    errno = saved;
}
void onChild(int) { wake(); }
// Asked to end (a terminal's ^C reaches the whole group, or someone signalled us): the program
// ends with us rather than running on without anyone to report it.
void onEnd(int) {
    endAsked = 1;
    wake();
}

void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

void report(char tag, int32_t value) {
    char message[1 + sizeof value];
    message[0] = tag;
    std::memcpy(message + 1, &value, sizeof value);
    // One write under PIPE_BUF: it never interleaves with the other process's message.
    while (::write(kReportFd, message, sizeof message) < 0 && errno == EINTR) {
    }
}

// In the forked child, before exec: only async-signal-safe calls.
[[noreturn]] void becomeProgram(char** argv, pid_t leash) {
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != leash) ::_exit(127);  // the helper was already gone
#else
    (void)leash;
#endif
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int sig : kEndSignals) ::sigaction(sig, &plain, nullptr);
    ::sigaction(SIGCHLD, &plain, nullptr);
    ::sigaction(SIGPIPE, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(argv[0], argv);
    report('E', errno);
    ::_exit(127);
}

// Ends this process the way the program ended.
[[noreturn]] void endLike(int status) {
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    struct rlimit noCore {};
    ::setrlimit(RLIMIT_CORE, &noCore);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigaction(sig, &plain, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || ::fcntl(kLeashFd, F_GETFD) < 0 || ::fcntl(kReportFd, F_GETFD) < 0) return 127;
    closeOnExec(kLeashFd);
    closeOnExec(kReportFd);

    int wakePipe[2];
    if (::pipe(wakePipe) != 0) return 127;
    for (int fd : wakePipe) {
        closeOnExec(fd);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    wakeWrite = wakePipe[1];
    // The report pipe's reader may be gone (the app died): a write then fails instead of ending us.
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction handler {};
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = SA_RESTART;
    handler.sa_handler = onEnd;
    for (int sig : kEndSignals) ::sigaction(sig, &handler, nullptr);
    handler.sa_handler = onChild;
    handler.sa_flags |= SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &handler, nullptr);

    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        report('E', errno);
        return 127;
    }
    if (child == 0) becomeProgram(argv + 1, self);
    report('P', static_cast<int32_t>(child));
    ::close(kReportFd);

    bool killed = false;
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(child, &status, WNOHANG);
        if (reaped == child) endLike(status);
        if (reaped < 0 && errno != EINTR) return 127;

        pollfd fds[2] = {{killed ? -1 : kLeashFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) {
            char drained[64];
            while (::read(wakePipe[0], drained, sizeof drained) > 0) {
            }
        }
        if ((fds[0].revents != 0 || endAsked) && !killed) {
            killed = true;
            ::kill(child, SIGKILL);  // still our unreaped child: its pid cannot have been reused
        }
    }
}

// The llama-server supervisor: launches the server, follows its output and its exit, kills it.
//
// Two watcher threads per launched process. The output watcher turns both pipes into lines in a
// single loop and reports what they say; the exit watcher reaps the process and reports its end.
// Both act on llamaStatus only while no newer start has begun (llamaStarts), so a server that
// was replaced never reports over its successor, not even while that successor is still being
// prepared.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "app/modelserver/launch_plan.hpp"
#include "app/modelserver/line_classifier.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/line_reader.hpp"

namespace tolvar {
namespace {

using modelserver::LineVerdict;

constexpr const char* kContextMessage =
    "Context/KV-cache limit reached. Reduce conversation length or restart with a smaller ctx-size.";
constexpr const char* kLoadMessage = "Failed to load model or libraries. Restart the app; if it persists, see logs.";
constexpr const char* kExitedMessage = "Server exited";
constexpr const char* kUnexpectedExitMessage =
    "Server exited unexpectedly. See logs (dyld/model load errors common on first run).";
constexpr std::size_t kMaxLineBytes = 65536;
// How long the exit report waits for the output watcher to handle the server's last lines, so
// that a load failure printed just before the end is reported before the end itself. Bounded:
// a grandchild may keep the pipes open long after the server is gone.
constexpr auto kOutputGrace = std::chrono::seconds(2);

// Tells the exit watcher that the output watcher has handled every line it is going to handle.
struct OutputDone {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;

    void finish() {
        {
            std::lock_guard lock(m);
            done = true;
        }
        cv.notify_all();
    }
    void waitAtMost(std::chrono::milliseconds limit) {
        std::unique_lock lock(m);
        cv.wait_for(lock, limit, [&] { return done; });
    }
};

std::string errnoText(int err) { return std::strerror(err); }

// Sets llamaStatus, then sends the event once mu is released.
void report(App& app, const char* word, const std::string& message) {
    {
        std::lock_guard lock(app.mu);
        app.llamaStatus = word;
    }
    app.emitLlamaStatus(word, message);
}

// A report from a watcher of the server launched by start number `start`: only while no newer
// start has begun and the server has not been stopped or seen to exit. Lines that a killed
// server had already written must not bring back "running" for a process that is gone.
void reportFor(App& app, uint64_t start, const char* word, const std::string& message) {
    {
        std::lock_guard lock(app.mu);
        if (app.llamaStarts != start || app.llamaStatus == llama::Stopped) return;
        app.llamaStatus = word;
    }
    app.emitLlamaStatus(word, message);
}

void handleLine(App& app, uint64_t start, const std::string& line) {
    app.addLog("[llama] " + modelserver::validUtf8(line));
    LineVerdict v = modelserver::classifyServerLine(line);
    if (v.contextExhausted) reportFor(app, start, llama::Error, kContextMessage);
    if (v.loadFailure) reportFor(app, start, llama::Error, kLoadMessage);
    if (v.listening) {
        app.addLog("Detected server is listening!");
        reportFor(app, start, llama::Running, "");
    }
}

// Reads and discards whatever is left, so a server whose output is no longer followed never
// blocks on a full pipe.
void drain(std::vector<UniqueFd> fds) {
    std::vector<pollfd> polls;
    for (auto& fd : fds) polls.push_back(pollfd{fd.get(), POLLIN, 0});
    std::size_t open = polls.size();
    char buf[16384];
    while (open > 0) {
        int rc = ::poll(polls.data(), polls.size(), -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (auto& p : polls) {
            if (p.fd < 0 || p.revents == 0) continue;
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                p.fd = -1;  // poll ignores negative descriptors
                --open;
            }
        }
    }
}

void watchOutput(App& app, uint64_t start, std::vector<UniqueFd> pipes, std::shared_ptr<OutputDone> done) {
    // Second handles on the pipes, to drain them should line handling stop early.
    std::vector<UniqueFd> spares;
    for (auto& fd : pipes) {
        int spare = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
        if (spare >= 0) spares.emplace_back(spare);
    }
    bool failed = false;
    {
        LineReader reader(std::move(pipes), kMaxLineBytes);
        for (;;) {
            auto next = reader.next();
            if (!next) {
                app.addLog("Scanner error: " + next.error().text());
                failed = true;
                break;
            }
            if (!*next) break;
            handleLine(app, start, **next);
        }
    }
    done->finish();
    if (failed) drain(std::move(spares));
}

void watchExit(App& app, uint64_t start, std::shared_ptr<ChildProcess> child, std::shared_ptr<OutputDone> done) {
    Status outcome = child->wait();
    done->waitAtMost(kOutputGrace);
    app.addLog("llama-server exited: " + (outcome ? std::string("<nil>") : outcome.error().text()));
    std::string message;
    {
        std::lock_guard lock(app.mu);
        // A stop asked for this end, or a newer start owns the status now: nothing to report.
        if (app.llamaStarts != start || app.llamaStatus == llama::Stopped) return;
        bool wasUp = app.llamaStatus == llama::Starting || app.llamaStatus == llama::Running;
        message = !outcome && wasUp ? kUnexpectedExitMessage : kExitedMessage;
        app.llamaStatus = llama::Stopped;
    }
    app.emitLlamaStatus(llama::Stopped, message);
}

}  // namespace

void App::startLlamaServer() {
    std::string model;
    int64_t port = 0;
    uint64_t start = 0;
    {
        std::lock_guard lock(mu);
        start = ++llamaStarts;
        llamaStatus = llama::Starting;
        model = modelPath;
        port = llamaPort;
    }
    emitLlamaStatus(llama::Starting, "");
    addLog("startLlamaServer() called");

    std::string exe = getLlamaServerPath();
    addLog("llama-server binary path: " + exe);
    if (exe.empty()) {
        addLog("ERROR: llama-server not found");
        report(*this, llama::Error, "llama-server not found");
        return;
    }

    struct stat exeInfo {};
    if (::stat(exe.c_str(), &exeInfo) != 0) {
        std::string err = "stat " + exe + ": " + errnoText(errno);
        addLog("ERROR: Cannot stat llama-server: " + err);
        report(*this, llama::Error, "Cannot access llama-server: " + err);
        return;
    }
    addLog("llama-server exists, size: " + std::to_string(exeInfo.st_size) +
           ", mode: " + modelserver::modeString(exeInfo.st_mode));

    if (model.empty()) {
        addLog("ERROR: No model path");
        report(*this, llama::NoModel, "");
        return;
    }
    struct stat modelInfo {};
    if (::stat(model.c_str(), &modelInfo) != 0) {
        std::string err = "stat " + model + ": " + errnoText(errno);
        addLog("ERROR: Cannot stat model: " + err);
        report(*this, llama::Error, "Cannot access model: " + err);
        return;
    }
    addLog("Model file exists, size: " + std::to_string(modelInfo.st_size) + " bytes");

    auto plan = modelserver::planLaunch(chooseCtxSize(), static_cast<uint64_t>(modelInfo.st_size));
    addLog("Using context size: " + std::to_string(plan.ctxSize));

    hasMetalGPU();
    std::string gpu;
    {
        std::lock_guard lock(mu);
        gpu = gpuName;
    }
    addLog("Metal GPU acceleration enabled - offloading " + std::to_string(plan.gpuLayers) + " layers to " + gpu);

    std::vector<std::string> args = modelserver::serverArgs(model, port, plan);
    addLog("Starting: " + exe + " " + modelserver::bracketList(args));

    SpawnOptions options;
    // The working directory changes before the program is looked up, so a path found through a
    // relative PATH entry must be made absolute first.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(exe, ec);
    options.program = ec ? exe : absolute.string();
    options.args = args;
    options.workingDir = dirName(options.program);

    std::vector<UniqueFd> readEnds;
    if (auto out = makePipe()) {
        options.stdoutFd = std::move(out->write);
        readEnds.push_back(std::move(out->read));
    } else {
        addLog("ERROR creating stdout pipe: " + out.error().text());
    }
    if (auto err = makePipe()) {
        options.stderrFd = std::move(err->write);
        readEnds.push_back(std::move(err->read));
    } else {
        addLog("ERROR creating stderr pipe: " + err.error().text());
    }

    addLog("Starting llama-server process...");
    auto spawned = ChildProcess::spawn(std::move(options));
    if (!spawned) {
        addLog("ERROR starting llama-server: " + spawned.error().text());
        report(*this, llama::Error, "Failed to start: " + spawned.error().text());
        return;
    }
    std::shared_ptr<ChildProcess> child = *spawned;
    bool killNow = false;
    {
        std::lock_guard lock(mu);
        if (llamaStarts != start) {
            // A newer start began meanwhile and owns llamaCmd: this server would be one nobody
            // could stop.
            killNow = true;
        } else {
            llamaCmd = child;
            // Shutdown may have passed its stop already: nothing it missed may outlive it.
            if (shuttingDown) {
                llamaStatus = llama::Stopped;
                killNow = true;
            }
        }
    }
    if (killNow) child->kill();
    addLog("llama-server started with PID: " + std::to_string(child->pid()));

    auto done = std::make_shared<OutputDone>();
    std::thread(watchOutput, std::ref(*this), start, std::move(readEnds), done).detach();
    std::thread(watchExit, std::ref(*this), start, child, done).detach();
}

void App::stopLlamaServer() {
    std::shared_ptr<ChildProcess> child;
    {
        std::lock_guard lock(mu);
        llamaStatus = llama::Stopped;
        child = llamaCmd;
    }
    if (child) child->kill();
}

}  // namespace tolvar

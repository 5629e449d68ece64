// The llama-server supervisor. See supervisor.hpp for the threads and the numbering of starts.
#include "app/modelserver/supervisor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/modelserver/accelerator.hpp"
#include "app/modelserver/gpu_fit.hpp"
#include "app/modelserver/gpu_launch.hpp"
#include "app/modelserver/launch_plan.hpp"
#include "app/modelserver/reply_speed.hpp"
#include "app/modelserver/server_output.hpp"
#include "app/provisioning/data_dir.hpp"
#include "support/child_process.hpp"
#include "support/child_runs.hpp"
#include "support/files.hpp"
#include "support/line_reader.hpp"
#include "support/loopback_port.hpp"
#include "support/text.hpp"

namespace tolvar {
namespace {

using modelserver::LineMeaning;

constexpr const char* kContextMessage =
    "Context/KV-cache limit reached. Reduce conversation length or restart with a smaller ctx-size.";
constexpr const char* kLoadMessage = "Failed to load model or libraries. Restart the app; if it persists, see logs.";
constexpr const char* kExitedMessage = "Server exited";
constexpr const char* kUnexpectedExitMessage =
    "Server exited unexpectedly. See logs (dyld/model load errors common on first run).";
constexpr const char* kGaveUpMessage = "Server keeps exiting and was not restarted. Restart the app; see logs.";
constexpr std::size_t kMaxLineBytes = 65536;
// Of a line longer than that (a client's text the server echoed: none of its own is as long),
// the log keeps this much and the line's length.
constexpr std::size_t kCutLineLogged = 1024;
// How long the exit report waits for the output watcher to handle the server's last lines, so
// that a load failure printed just before the end is reported before the end itself. Bounded:
// a grandchild may keep the pipes open long after the server is gone.
constexpr auto kOutputGrace = std::chrono::seconds(2);
// How long a swap waits for the killed server to be gone before it starts the next one anyway.
constexpr auto kOldServerExitLimit = std::chrono::seconds(10);
// A port taken by another program as the server binds it is given up for one the system picks,
// this many times in a row at most.
constexpr int kPortRetries = 3;
// Of the line that says why a load failed, the page is told this much.
constexpr std::size_t kLoadErrorBytes = 300;

std::string errnoText(int err) { return std::strerror(err); }

std::string seconds(std::chrono::milliseconds d) {
    auto ms = d.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The server's own words of a load-failure line, short enough for the page, cut between
// characters.
std::string loadErrorText(std::string_view line) {
    std::string text = validUtf8(modelserver::ownText(line));
    if (text.size() > kLoadErrorBytes) {
        std::size_t end = kLoadErrorBytes;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text.resize(end);
    }
    return text;
}

}  // namespace

// One launched server. `word`, `loadFailed`, `loadError`, `askedFallback` and the GPU findings are
// guarded by the supervisor's mu_; `output` belongs to the output watcher.
struct ModelServer::Run {
    explicit Run(uint64_t n) : number(n) {}
    const uint64_t number;
    uint16_t port = 0;
    std::shared_ptr<ChildProcess> child;
    std::string model;
    uint64_t modelBytes = 0;
    modelserver::LaunchPlan plan;
    std::string gpu;  // the GPU the plan puts layers on, for the page; empty: the CPU
    std::string word = llama::Starting;  // the status this run last reported
    bool loadFailed = false;
    std::string loadError;        // the server's first line saying why the load failed
    // The server this launch tries again with fewer layers, its GPU memory having run out.
    std::shared_ptr<ChildProcess> retries;
    bool vulkanBuild = false;     // our Vulkan build of llama.cpp: it may find no usable GPU
    bool askedFallback = false;
    bool portTaken = false;                 // another program bound its port first
    std::string cpuBuildAtExit;             // why the CPU build takes over once it has ended, if it does
    bool gpuMemoryFailed = false;           // an allocation on the GPU failed while loading
    std::optional<uint64_t> gpuFreeBytes;   // what the driver said was free as it loaded
    modelserver::ServerOutput output;

    // Tells the exit watcher that the output watcher has handled every line it is going to.
    std::mutex doneMu;
    std::condition_variable doneCv;
    bool outputDone = false;
    void finishOutput() {
        {
            std::lock_guard lock(doneMu);
            outputDone = true;
        }
        doneCv.notify_all();
    }
    void waitForOutput(std::chrono::milliseconds limit) {
        std::unique_lock lock(doneMu);
        doneCv.wait_for(lock, limit, [&] { return outputDone; });
    }
};

ModelServer::ModelServer(const Settings& settings, StatusBoard& board, Accelerator& accelerator)
    : settings_(settings),
      board_(board),
      accelerator_(accelerator),
      runs_(mu_, wake_, "llama-server", [this](const std::string& line) { board_.addLog(line); }),
      port_(settings.llamaPort) {}

ModelServer::~ModelServer() { shutdown(); }

void ModelServer::setModelPath(const std::string& path) {
    std::lock_guard lock(mu_);
    modelPath_ = path;
    pipelineModel_ = path;
}

std::string ModelServer::modelPath() const {
    std::lock_guard lock(mu_);
    return modelPath_;
}

void ModelServer::setPort(int64_t port) {
    std::lock_guard lock(mu_);
    port_ = port;
}

int64_t ModelServer::port() const {
    std::lock_guard lock(mu_);
    return launchedPort_ ? launchedPort_ : port_;
}

uint16_t ModelServer::listeningPort() const {
    std::lock_guard lock(mu_);
    return listeningPort_;
}

std::shared_ptr<ChildProcess> ModelServer::llamaCmd() const {
    std::lock_guard lock(mu_);
    return child_;
}

int ModelServer::launchedCtxSize() const {
    std::lock_guard lock(mu_);
    return ctxSize_;
}

std::string ModelServer::lastLoadError() const {
    std::lock_guard lock(mu_);
    return newest_ ? newest_->loadError : std::string();
}

void ModelServer::reportFor(Run& run, const char* word, const std::string& message) {
    Notice notice;
    {
        std::lock_guard lock(mu_);
        // Lines that a replaced or stopped server had already written must not bring back
        // "running" for a process that is gone.
        if (!runs_.current(run.number) || run.word == llama::Stopped) return;
        run.word = word;
        notice = board_.llamaNotice(word, message);
    }
    board_.publish(std::move(notice));
}

bool ModelServer::isCurrent(const Run& run) const {
    std::lock_guard lock(mu_);
    return runs_.current(run.number);
}

void ModelServer::startLlamaServer() {
    {
        std::lock_guard lock(mu_);
        recentExits_.clear();
        loadRetried_ = false;
        gpuRetry_.reset();
        gpuRetried_ = false;
        portRetries_ = 0;
    }
    launch(std::nullopt);
}

void ModelServer::startUnlessRunning() {
    // With the swap lock: no swap is between its stop and its start meanwhile.
    std::lock_guard restart(swapMu_);
    startUnlessRunningHeld();
}

void ModelServer::startUnlessRunningHeld() {
    bool inError;
    {
        std::lock_guard lock(mu_);
        inError = child_ && !child_->exited() && board_.llamaStatus() == llama::Error;
    }
    // A server that runs but reports an error (its context ran out) is started afresh; the old
    // one goes first, as in a swap.
    if (inError) stopAndWaitForExit();
    launch(std::nullopt, true);
}

void ModelServer::launch(std::optional<uint64_t> expected, bool unlessRunning) {
    // Until it is destroyed, shutdown and a swap's stop wait for this start.
    std::optional<ChildRuns::Start> start;
    std::shared_ptr<Run> run;
    std::string model;
    int64_t port;
    Notice starting;
    {
        std::lock_guard lock(mu_);
        if (!runs_.mayStart(expected)) return;
        // Checked with the number taken: a restart that starts meanwhile is either seen here or
        // superseded by this start.
        if (unlessRunning) {
            if (runs_.startsUnderWay() || (child_ && !child_->exited())) return;
            // Asked for from outside: a fresh restart budget, as startLlamaServer gives.
            recentExits_.clear();
            loadRetried_ = false;
            gpuRetry_.reset();
            gpuRetried_ = false;
            portRetries_ = 0;
        }
        start = runs_.begin();
        run = std::make_shared<Run>(start->number());
        // Only a restart names the number it follows, and only the GPU memory's and a taken
        // port's leave childRetrying_ set: this launch goes on with the load of child_.
        if (expected && childRetrying_) run->retries = child_;
        newest_ = run;
        listeningPort_ = 0;
        model = modelPath_;
        port = port_;
        // A start again after a taken port: the page has heard nothing but "starting" meanwhile.
        if (!run->retries || board_.llamaStatus() != llama::Starting) starting = board_.llamaNotice(llama::Starting, "");
    }
    board_.publish(std::move(starting));
    startRun(run, model, port);
}

void ModelServer::startRun(const std::shared_ptr<Run>& run, const std::string& model, int64_t port) {
    board_.addLog("startLlamaServer() called");

    std::string exe = serverProgram();
    auto modelSize = checkFiles(*run, exe, model);
    if (!modelSize) return;

    // The server binds its own socket: the port can only be chosen now, just before it starts.
    auto chosen = loopbackPortFor(static_cast<uint16_t>(port));
    if (!chosen) {
        board_.addLog("ERROR starting llama-server: " + chosen.error().text());
        return reportFor(*run, llama::Error, "Failed to start: " + chosen.error().text());
    }
    if (*chosen != port) {
        board_.addLog("Port " + std::to_string(port) + " is in use; llama-server listens on " + std::to_string(*chosen));
    }
    run->port = *chosen;

    planFor(*run, exe, model, *modelSize);
    std::vector<std::string> args = modelserver::serverArgs(model, run->port, run->plan);
    board_.addLog("Starting: " + exe + " " + modelserver::bracketList(args));

    std::vector<UniqueFd> pipes;
    auto spawned = spawnServer(exe, std::move(args), pipes);
    if (!spawned) {
        board_.addLog("ERROR starting llama-server: " + spawned.error().text());
        return reportFor(*run, llama::Error, "Failed to start: " + spawned.error().text());
    }
    run->child = *spawned;
    bool late = false;
    {
        std::lock_guard lock(mu_);
        // A newer start or stop, or shutdown, came while this one was launching: it found no
        // server to kill, and nobody could stop this one later.
        late = !runs_.recordSpawned(run->number, run->child);
        if (!late) {
            child_ = run->child;
            childEnded_ = false;
            childRetrying_ = false;
            childRetries_ = run->retries;
            ctxSize_ = run->plan.ctxSize;
            launchedPort_ = run->port;
        }
    }
    board_.addLog("llama-server started with PID: " + std::to_string(run->child->pid()));

    auto shared = std::make_shared<std::vector<UniqueFd>>(std::move(pipes));
    bool watched = !late && threads_.spawn([this, run, shared] { watchOutput(run, std::move(*shared)); }) &&
                   threads_.spawn([this, run] { watchExit(run); });
    if (!watched) {
        // Superseded, or shutdown closed the group: the server goes now and is reaped before
        // this start ends, which is what a swap's stop and shutdown wait for.
        runs_.endLate(run->child);
    }
}

void ModelServer::planFor(Run& run, const std::string& exe, const std::string& model, uint64_t modelBytes) {
    run.model = model;
    run.modelBytes = modelBytes;
    const auto build = installedLlamaBuild(exe);
    std::optional<GpuRetry> retry;
    {
        std::lock_guard lock(mu_);
        if (gpuRetry_ && gpuRetry_->model == model) retry = gpuRetry_;
    }
    const AcceleratedLaunch launch = accelerator_.plan(model, modelBytes, build);
    run.plan = launch.plan;
    run.vulkanBuild = launch.vulkanBuild;
    if (retry && run.plan.gpuLayers > retry->gpuLayers) {
        board_.addLog("Starting llama-server again with " + std::to_string(retry->gpuLayers) +
                      " layers on the GPU: it could not allocate GPU memory for " +
                      std::to_string(retry->failedLayers));
        run.plan.gpuLayers = retry->gpuLayers;
    }
    run.gpu = run.plan.gpuLayers > 0 ? launch.device : "";
    // For the page: where the plan puts the model ("all layers" counted out where it is known).
    const int total = run.plan.totalLayers;
    int layers = run.plan.gpuLayers;
    if (layers == modelserver::kAllLayers) layers = total;
    if (total > 0 && layers > total) layers = total;
    if (isCurrent(run)) board_.setRuntimePlace(run.gpu, layers, total);
}

std::string ModelServer::serverProgram() {
    return getLlamaServerPath(accelerator_.build());
}

std::optional<uint64_t> ModelServer::checkFiles(Run& run, const std::string& exe, const std::string& model) {
    board_.addLog("llama-server binary path: " + exe);
    if (exe.empty()) {
        board_.addLog("ERROR: llama-server not found");
        reportFor(run, llama::Error, "llama-server not found");
        return std::nullopt;
    }
    struct stat exeInfo {};
    if (::stat(exe.c_str(), &exeInfo) != 0) {
        std::string err = "stat " + exe + ": " + errnoText(errno);
        board_.addLog("ERROR: Cannot stat llama-server: " + err);
        reportFor(run, llama::Error, "Cannot access llama-server: " + err);
        return std::nullopt;
    }
    board_.addLog("llama-server exists, size: " + std::to_string(exeInfo.st_size) +
                  ", mode: " + modelserver::modeString(exeInfo.st_mode));

    if (model.empty()) {
        board_.addLog("ERROR: No model path");
        reportFor(run, llama::NoModel, "");
        return std::nullopt;
    }
    struct stat modelInfo {};
    if (::stat(model.c_str(), &modelInfo) != 0) {
        std::string err = "stat " + model + ": " + errnoText(errno);
        board_.addLog("ERROR: Cannot stat model: " + err);
        reportFor(run, llama::Error, "Cannot access model: " + err);
        return std::nullopt;
    }
    board_.addLog("Model file exists, size: " + std::to_string(modelInfo.st_size) + " bytes");
    return static_cast<uint64_t>(modelInfo.st_size);
}

Result<std::shared_ptr<ChildProcess>> ModelServer::spawnServer(const std::string& exe, std::vector<std::string> args,
                                                               std::vector<UniqueFd>& readEnds) {
    SpawnOptions options;
    // The working directory changes before the program is looked up, so a path found through a
    // relative PATH entry must be made absolute first.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(exe, ec);
    options.program = ec ? exe : absolute.string();
    options.args = std::move(args);
    options.workingDir = dirName(options.program);
    // The server holds gigabytes and a port: it must not outlive the app, however the app ends.
    options.leashed = true;
    options.recordDir = getChildRecordsDir();
    for (UniqueFd* end : {&options.stdoutFd, &options.stderrFd}) {
        auto pipe = makePipe();
        if (!pipe) {
            board_.addLog(std::string("ERROR creating ") + (end == &options.stdoutFd ? "stdout" : "stderr") +
                          " pipe: " + pipe.error().text());
            continue;
        }
        *end = std::move(pipe->write);
        readEnds.push_back(std::move(pipe->read));
    }
    board_.addLog("Starting llama-server process...");
    return ChildProcess::spawn(std::move(options));
}

void ModelServer::handleLine(Run& run, const TextLine& line) {
    if (line.cut) {
        // None of the server's own lines is this long: it is a client's text that the server
        // echoed. Logged in part; it means nothing.
        board_.addLog("[llama] " + validUtf8(line.text.substr(0, kCutLineLogged)) + " [cut: a line of " +
                      std::to_string(line.length) + " bytes]");
        return;
    }
    const modelserver::ServerLine said = run.output.read(line.text);
    if (said.logged()) board_.addLog("[llama] " + validUtf8(line.text));
    switch (said.meaning) {
        case LineMeaning::Plain:
        case LineMeaning::Timing:
            return;
        case LineMeaning::ReplySpeed:
            board_.addLog(said.speed);
            if (isCurrent(run)) board_.setReplySpeed(said.tokensPerSecond);
            return;
        case LineMeaning::Listening:
            return runListens(run);
        case LineMeaning::LoadFailed:
            return runFailedToLoad(run, kLoadMessage, line.text);
        case LineMeaning::ContextMemoryFailed:
            return runFailedToLoad(run, kContextMessage, line.text);
        case LineMeaning::NoUsableGpu:
        case LineMeaning::GpuBackendFailed: {
            // Whether the CPU build takes over, and when, is the accelerator's to say.
            CpuTakeoverVerdict verdict = Accelerator::onServerSaid(run.vulkanBuild, said.meaning);
            if (verdict.when == CpuTakeover::Now) askForCpuBuild(run, verdict.reason);
            if (verdict.when == CpuTakeover::AtExit) {
                std::lock_guard lock(mu_);
                run.cpuBuildAtExit = std::move(verdict.reason);
            }
            return;
        }
        case LineMeaning::PortTaken: {
            std::lock_guard lock(mu_);
            run.portTaken = true;
            return;
        }
        case LineMeaning::GpuMemoryFailed: {
            std::lock_guard lock(mu_);
            run.gpuMemoryFailed = true;
            return;
        }
        case LineMeaning::GpuFreeMemory: {
            std::lock_guard lock(mu_);
            run.gpuFreeBytes = said.freeBytes;
            return;
        }
        case LineMeaning::Offloaded:
            board_.addLog(modelserver::describeLoaded(said.offloaded, run.plan.gpuLayers));
            if (isCurrent(run)) {
                board_.setRuntimePlace(said.offloaded.layers > 0 ? run.gpu : "", said.offloaded.layers,
                                       said.offloaded.total);
            }
            return;
    }
}

void ModelServer::runListens(Run& run) {
    board_.addLog("Detected server is listening!");
    Notice notice;
    {
        std::lock_guard lock(mu_);
        if (!runs_.current(run.number) || run.word == llama::Stopped) return;
        // The gateway may forward to it from now on; the page hears "running" after that.
        run.word = llama::Running;
        listeningPort_ = run.port;
        portRetries_ = 0;
        listenedModel_ = run.model;
        notice = board_.llamaNotice(llama::Running, "");
    }
    board_.publish(std::move(notice));
}

void ModelServer::runFailedToLoad(Run& run, const char* message, std::string_view line) {
    std::string why = loadErrorText(line);
    {
        std::lock_guard lock(mu_);
        // A failed load writes several lines (the loader's, the server's last): the first says
        // what failed, and is reported once.
        if (std::exchange(run.loadFailed, true)) return;
        run.loadError = std::move(why);
    }
    reportFor(run, llama::Error, message);
}

void ModelServer::onVulkanBuildUnusable(std::function<bool(const std::string&)> fallback) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(fallback);
}

bool ModelServer::askForCpuBuild(Run& run, const std::string& reason, bool whileCurrent) {
    std::function<bool(const std::string&)> fallback;
    {
        std::lock_guard lock(mu_);
        if (run.askedFallback || runs_.closed() || (whileCurrent && run.number != runs_.newest())) return false;
        run.askedFallback = true;
        fallback = fallback_;
    }
    return fallback && fallback(reason);
}

void ModelServer::watchOutput(std::shared_ptr<Run> run, std::vector<UniqueFd> pipes) {
    // Second handles on the pipes, to drain them should line handling stop early.
    std::vector<UniqueFd> spares;
    for (auto& fd : pipes) {
        int spare = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
        if (spare >= 0) spares.emplace_back(spare);
    }
    bool failed = false;
    {
        LineReader reader(std::move(pipes), kMaxLineBytes, interrupt_.fd());
        for (;;) {
            auto next = reader.nextLine();
            if (!next) {
                board_.addLog("Scanner error: " + next.error().text());
                failed = true;
                break;
            }
            if (!*next) break;
            handleLine(*run, **next);
        }
    }
    run->finishOutput();
    if (failed) drainPipes(std::move(spares), interrupt_.fd());
}

void ModelServer::watchExit(std::shared_ptr<Run> run) {
    // The server's last lines (a load failure printed just before the end) are handled before
    // its end is logged and reported.
    auto ended = runs_.awaitEnd(run->child, [&] { run->waitForOutput(kOutputGrace); });
    if (!ended) {
        // Killed (a stop, a swap, quit) and still not gone: stuck in the kernel, left to the
        // reaper.
        std::lock_guard lock(mu_);
        if (run->number == runs_.newest()) listeningPort_ = 0;
        if (run->child == child_) childEnded_ = true;
        return;
    }
    Status outcome = std::move(*ended);
    const std::string reason = ChildRuns::endText(outcome);

    const RestartPolicy& policy = settings_.serverRestart;
    bool portRetry = false;
    bool wasUp = false;
    std::string cpuBuildAtExit;
    bool gpuRetry = false;
    Notice exited;
    std::optional<std::chrono::milliseconds> pause;
    std::string gaveUp;
    {
        std::lock_guard lock(mu_);
        if (run->number == runs_.newest()) listeningPort_ = 0;
        if (run->child == child_) childEnded_ = true;
        // A stop asked for this end, or a newer start owns the status now: nothing to report.
        if (!runs_.current(run->number) || run->word == llama::Stopped) return;
        wasUp = run->word == llama::Starting || run->word == llama::Running;
        run->word = llama::Stopped;
        // Another program took the port between the app's look at it and the server's bind: no
        // fault of the server's, so it starts again at once, on a port the system picks, without
        // a word to the page (it is still "starting") and outside the restart budget.
        portRetry = run->portTaken && portRetries_ < kPortRetries;
        if (portRetry) {
            ++portRetries_;
            childRetrying_ = true;  // a swap waiting for this load follows the next launch
        }
    }
    if (portRetry) {
        board_.addLog("Another program took port " + std::to_string(run->port) +
                      " before llama-server could bind it; starting it again on another port");
        launch(run->number);
        {
            std::lock_guard lock(mu_);
            if (child_ == run->child) childRetrying_ = false;
        }
        wake_.notify_all();
        return;
    }
    {
        std::lock_guard lock(mu_);
        if (!runs_.current(run->number)) return;
        exited = board_.llamaNotice(llama::Stopped, !outcome && wasUp ? kUnexpectedExitMessage : kExitedMessage);

        // The CPU build may be installed and started in its place (App) instead of a restart,
        // when the accelerator said so of its words (the Vulkan backend itself did not start);
        // GPU memory that ran out is tried once more with fewer layers.
        cpuBuildAtExit = run->cpuBuildAtExit;
        gpuRetry = cpuBuildAtExit.empty() && run->gpuMemoryFailed && run->plan.gpuLayers > 0 && !gpuRetried_;
        if (gpuRetry) {
            gpuRetried_ = true;
            pause = policy.firstPause;
            // Decided together with the end: a swap waiting for this load sees both at once.
            childRetrying_ = true;
        } else if (policy.enabled && run->loadFailed) {
            // A model that does not load will not load on the tenth try either: one more, then stop.
            if (!loadRetried_) {
                loadRetried_ = true;
                pause = policy.firstPause;
            } else {
                gaveUp = "llama-server failed to load its model twice; not restarting it";
            }
        } else if (policy.enabled) {
            auto now = std::chrono::steady_clock::now();
            while (!recentExits_.empty() && now - recentExits_.front() > policy.window) recentExits_.pop_front();
            recentExits_.push_back(now);
            int exits = static_cast<int>(recentExits_.size());
            if (exits >= policy.limit) {
                gaveUp = "llama-server exited " + std::to_string(exits) + " times within " + seconds(policy.window) +
                         "; not restarting it";
            } else {
                pause = policy.pauseAfter(exits);
            }
        }
    }
    board_.publish(std::move(exited));

    if (!cpuBuildAtExit.empty() && askForCpuBuild(*run, cpuBuildAtExit, false)) return;
    if (gpuRetry) {
        std::optional<uint64_t> freeBytes;
        {
            std::lock_guard lock(mu_);
            freeBytes = run->gpuFreeBytes;
        }
        const int layers =
            modelserver::layersAfterGpuMemoryFailed(board_, run->model, run->modelBytes, run->plan, freeBytes);
        board_.addLog("llama-server could not allocate GPU memory for " + std::to_string(run->plan.gpuLayers) +
                      " layers; trying once more with " + std::to_string(layers) +
                      (freeBytes ? " (what fits the memory the GPU had free)" : " (half of them)"));
        {
            std::lock_guard lock(mu_);
            gpuRetry_ = GpuRetry{run->model, layers, run->plan.gpuLayers};
        }
        if (runs_.pause(run->number, *pause)) launch(run->number);
        {
            // The launch with fewer layers has its server on record, or it got none (superseded,
            // closed, failed to start): a swap waiting for the load decides from here.
            std::lock_guard lock(mu_);
            if (child_ == run->child) childRetrying_ = false;
        }
        wake_.notify_all();
        return;
    }
    if (!gaveUp.empty()) {
        board_.addLog(gaveUp);
        Notice error;
        {
            std::lock_guard lock(mu_);
            if (runs_.current(run->number)) {
                run->word = llama::Error;
                error = board_.llamaNotice(llama::Error, run->loadFailed ? kLoadMessage : kGaveUpMessage);
            }
        }
        board_.publish(std::move(error));
        return;
    }
    if (!pause || !runs_.pause(run->number, *pause)) return;
    board_.addLog("llama-server restarted after exit: " + reason);
    launch(run->number);
}

void ModelServer::stopLlamaServer() {
    std::shared_ptr<ChildProcess> child;
    {
        std::lock_guard lock(mu_);
        runs_.stop();
        listeningPort_ = 0;
        child = child_;
        board_.markLlamaStopped();
    }
    wake_.notify_all();
    if (child) child->kill();
}

void ModelServer::shutdown() {
    std::vector<std::shared_ptr<ChildProcess>> unreaped;
    {
        std::lock_guard lock(mu_);
        unreaped = runs_.close();
        listeningPort_ = 0;
        board_.markLlamaStopped();
    }
    wake_.notify_all();
    interrupt_.fire();
    // Every server not yet reaped (the newest, any still dying after a stop or a swap) is
    // killed, and a start under way on another thread (the pipeline's, a swap's) has ended its
    // own by the time this returns.
    runs_.endAll(unreaped);
    threads_.joinAll();
}

// ---- dropped-model swaps ----------------------------------------------------------------------

uint64_t ModelServer::takeSwapTicket() {
    std::lock_guard lock(mu_);
    return ++swapTickets_;
}

bool ModelServer::acceptSwap(uint64_t ticket) {
    std::lock_guard lock(mu_);
    if (swapGeneration_ > ticket) return false;
    swapGeneration_ = ticket;
    return true;
}

bool ModelServer::swapSuperseded(uint64_t ticket) const {
    std::lock_guard lock(mu_);
    return swapGeneration_ != ticket;
}

void ModelServer::stopAndWaitForExit() {
    auto old = llamaCmd();
    stopLlamaServer();
    // A start still under way (a restart after a crash, the pipeline's first start) has no
    // server on record for the stop to kill: it ends its own, and is waited for as well.
    auto deadline = std::chrono::steady_clock::now() + kOldServerExitLimit;
    std::unique_lock lock(mu_);
    while (((old && !old->exited() && !old->stuck()) || runs_.startsUnderWay()) && !runs_.closed()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            board_.addLog("Previous llama-server has not exited yet; starting the new one anyway");
            return;
        }
        wake_.wait_for(lock, std::chrono::milliseconds(20));
    }
}

ModelServer::SwapOutcome ModelServer::restartWith(const std::string& path, uint64_t ticket) {
    std::lock_guard restart(swapMu_);
    return restartHeld(path, ticket);
}

ModelServer::SwapOutcome ModelServer::restartHeld(const std::string& path, uint64_t ticket) {
    if (swapSuperseded(ticket)) return SwapOutcome::Superseded;
    stopAndWaitForExit();
    uint64_t generation;
    {
        std::lock_guard lock(mu_);
        generation = runs_.newest();
    }
    if (!runs_.pause(generation, settings_.timings.swapPause)) {
        std::lock_guard lock(mu_);
        if (runs_.closed()) return SwapOutcome::ShuttingDown;
    }
    if (swapSuperseded(ticket)) return SwapOutcome::Superseded;
    {
        std::lock_guard lock(mu_);
        if (runs_.closed()) return SwapOutcome::ShuttingDown;
        modelPath_ = path;
    }
    if (serverProgram().empty()) {
        std::lock_guard lock(mu_);
        if (swapGeneration_ == ticket) swapGeneration_ = 0;
        return SwapOutcome::NoServerProgram;
    }
    startLlamaServer();
    return SwapOutcome::Started;
}

ModelServer::SwapOutcome ModelServer::startInTurn(const std::string& path, uint64_t ticket) {
    std::lock_guard restart(swapMu_);
    {
        std::lock_guard lock(mu_);
        if (runs_.closed()) return SwapOutcome::ShuttingDown;
        pipelineModel_ = path;
        if (swapGeneration_ > ticket) return SwapOutcome::Superseded;
        swapGeneration_ = ticket;
        modelPath_ = path;
    }
    // A pipeline run again ("Try again") leaves a server that is up alone.
    startUnlessRunningHeld();
    return SwapOutcome::Started;
}

ModelServer::SwapOutcome ModelServer::goBack(uint64_t ticket) {
    std::lock_guard restart(swapMu_);
    std::string target;
    {
        std::lock_guard lock(mu_);
        if (runs_.closed()) return SwapOutcome::ShuttingDown;
        if (swapGeneration_ != ticket) return SwapOutcome::Superseded;
        // Not the model path: a drop that did not load has set it, and quick drops may have set
        // it to one another's files.
        target = listenedModel_.empty() ? pipelineModel_ : listenedModel_;
        if (target.empty()) {
            modelPath_.clear();
            swapGeneration_ = 0;
        }
    }
    if (!target.empty()) return restartHeld(target, ticket);
    stopLlamaServer();  // no restart of the model that failed
    return SwapOutcome::HandedBack;
}

ModelServer::LoadOutcome ModelServer::waitForListening(const std::shared_ptr<ChildProcess>& server) {
    std::unique_lock lock(mu_);
    std::shared_ptr<ChildProcess> following = server;
    for (;;) {
        if (runs_.closed()) return LoadOutcome::ShuttingDown;
        // The launch with fewer layers after the GPU ran out of memory: the same load goes on.
        if (following && child_ != following && childRetries_ == following) following = child_;
        if (!following || child_ != following) return LoadOutcome::Failed;
        // listeningPort_ belongs to the newest launch, and child_ to it once it has spawned.
        if (listeningPort_ != 0) return LoadOutcome::Listening;
        // Its exit watcher has had the end, and no launch with fewer layers follows it.
        if (childEnded_ && !childRetrying_) return LoadOutcome::Failed;
        wake_.wait_for(lock, std::chrono::milliseconds(50));
    }
}

}  // namespace tolvar

#pragma once
// The model-server supervisor: launches llama-server, follows its output and its exit, restarts
// it with a back-off when it ends without being asked to, kills it, and orders dropped-model
// swaps.
//
// Each launch is one run with two threads of the supervisor's group: the output watcher (both
// pipes through one loop, each line logged and read by the run's ServerOutput, the one reader of
// what the server says: server_output.hpp) and the exit watcher (reaps the process, reports the
// end, and when nobody asked for it, starts the server again after a pause). What a run's lines
// mean for the run is decided in two places: runListens (the server listens: "running" and the
// port the gateway may use) and runFailedToLoad (the load failed: "error", the server's reason
// kept for the page, and the exit decides on a restart).
//
// A killed server that does not end (stuck in the kernel) is waited for within the kill's
// patience (ChildProcess), then logged and left to the reaper: neither a swap nor quit waits
// for it longer.
// The runs follow the rules of every supervised child (support/child_runs.hpp): starts and
// stops are numbered and only the newest run speaks, so a replaced or stopped server never
// reports over its successor and is never restarted; a start that a stop or shutdown overtook
// while it was spawning kills and reaps its own server; the restart pause ends at a stop. A
// swap's stop, too, waits for starts under way, so after it or shutdown() no server started
// before it still runs.
//
// Thread safety: every public method may be called from any thread, except shutdown() from one
// of the supervisor's own threads. Lock order: the swap lock, then mu_, then the board's.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "app/modelserver/launch_plan.hpp"
#include "support/child_runs.hpp"
#include "support/line_reader.hpp"
#include "support/thread_group.hpp"
#include "support/unique_fd.hpp"

namespace tolvar {

struct Settings;
class StatusBoard;
class Accelerator;
class ChildProcess;

class ModelServer {
public:
    // The accelerator plans each launch, picks the build started and judges the server's words
    // about its GPU.
    ModelServer(const Settings& settings, StatusBoard& board, Accelerator& accelerator);
    ~ModelServer();  // shuts down
    ModelServer(const ModelServer&) = delete;
    ModelServer& operator=(const ModelServer&) = delete;

    // The model the next start uses.
    void setModelPath(const std::string& path);
    std::string modelPath() const;

    // Launches the server with the model; returns once it runs or failed (reported through
    // "llama:status"). A start asked for from outside begins a fresh restart budget.
    void startLlamaServer();
    // The same, unless a server runs or is being started: a second run of the pipeline ("Try
    // again") leaves the server that is up alone. One that has ended (a restart pending, or
    // given up) is started at once; one that runs but reports an error is stopped, waited for
    // and started again. Waits for a swap under way.
    void startUnlessRunning();
    // SIGKILL, no wait, no event, and no restart.
    void stopLlamaServer();

    // The port each launch tries first (the settings' until changed); when another program holds
    // it, the launch takes one the system picks.
    void setPort(int64_t port);
    // The port of the newest launch; before any, the one it will try first.
    int64_t port() const;
    // The port of the newest server while it says it listens; 0 before that, once it has ended,
    // and after a stop. Only then is it surely our server that answers there.
    uint16_t listeningPort() const;

    // Called (on a supervisor thread, at most once per launch) when the newest server says what
    // makes the CPU build take over (Accelerator::onServerSaid: our Vulkan build found no usable
    // GPU, or its GPU backend did not start while loading); never for a model that fails to
    // load, nor for GPU memory that ran out (that launch is tried once more with fewer layers).
    // It answers whether it takes over (installs and starts the CPU build); a launch whose
    // backend did not start is then not restarted here. Set it before the first start.
    void onVulkanBuildUnusable(std::function<bool(const std::string& reason)> fallback);

    // The newest server launched (possibly ended), or null.
    std::shared_ptr<ChildProcess> llamaCmd() const;
    // The context size the newest server was launched with; 0 before any launch.
    int launchedCtxSize() const;
    // What the newest launch's server said when its load failed: the first such line of its own
    // (without llama.cpp's log prefix, valid UTF-8, at most 300 bytes); empty while it has said
    // none.
    std::string lastLoadError() const;

    // ---- dropped-model swaps ------------------------------------------------------------------
    // Tickets are taken in drop order on the shell's thread; a swap holding an older ticket than
    // the newest accepted one gives way.
    uint64_t takeSwapTicket();
    bool acceptSwap(uint64_t ticket);  // false when a newer drop was accepted already
    bool swapSuperseded(uint64_t ticket) const;
    enum class SwapOutcome { Started, Superseded, ShuttingDown, NoServerProgram, HandedBack };
    // One swap at a time: stops the server, waits until its process is gone, pauses, and starts
    // it with `path`. Without a server program to start, the swap holds nothing: its turn goes
    // back, so the pipeline, which installs the program, starts the model named now.
    SwapOutcome restartWith(const std::string& path, uint64_t ticket);
    // The pipeline's start of the first model, in its turn among the swaps (its ticket is taken
    // before any drop's): when a drop was accepted first, the dropped model stays and `path` is
    // only remembered, as what a dropped model that fails to load gives way to. No stop, no pause;
    // a server that is up already (the pipeline run again) is left alone.
    SwapOutcome startInTurn(const std::string& path, uint64_t ticket);
    // A swap whose model did not load goes back to the model that last said it listens, or,
    // before any has, to the pipeline's (the one set from outside, or the one a drop was started
    // in place of): never to a dropped model that did not load either. With none (the
    // pipeline's is still on its way), the model path is cleared and the turn goes to the
    // pipeline: HandedBack.
    SwapOutcome goBack(uint64_t ticket);
    enum class LoadOutcome { Listening, Failed, ShuttingDown };
    // Waits until `server`, launched by a swap, says it listens, or ends (or is replaced) before
    // it does: Failed, which the server's output and exit have reported already. A load whose GPU
    // memory ran out goes on in the launch with fewer layers that its exit starts, and one whose
    // port another program took, on another port: the wait follows that server, and only its end
    // is Failed. Polls what the watchers record; a stop or
    // shutdown wakes it at once. Never holds a lock while it waits.
    LoadOutcome waitForListening(const std::shared_ptr<ChildProcess>& server);

    // Stops for good: no start from now on, the server killed, starts under way on other
    // threads ended with their servers, every thread joined. Bounded: the watchers of a killed
    // server end promptly, pauses end at once, and a start under way ends once its spawn returns.
    void shutdown();

private:
    struct Run;

    // Launches unless closed or a start or stop newer than `expected` happened (restarts);
    // nullopt: always. With `unlessRunning`, not while a server runs or is being started.
    void launch(std::optional<uint64_t> expected, bool unlessRunning = false);
    // The launch of `run`; ends (and reaps) its own server when a stop or shutdown came meanwhile.
    void startRun(const std::shared_ptr<Run>& run, const std::string& model, int64_t port);
    // Logs and checks the program and the model; the model's size, or nothing (reported).
    std::optional<uint64_t> checkFiles(Run& run, const std::string& exe, const std::string& model);
    // Spawns with both output streams on pipes whose read ends land in `readEnds`.
    Result<std::shared_ptr<ChildProcess>> spawnServer(const std::string& exe, std::vector<std::string> args,
                                                      std::vector<UniqueFd>& readEnds);
    void watchOutput(std::shared_ptr<Run> run, std::vector<UniqueFd> pipes);
    void watchExit(std::shared_ptr<Run> run);
    void handleLine(Run& run, const TextLine& line);
    // The server says it listens: "running", and its port for the gateway. Takes mu_.
    void runListens(Run& run);
    // The server says its load failed (`line`, its first such line is kept): "error" with
    // `message`; its exit decides what follows. Takes mu_.
    void runFailedToLoad(Run& run, const char* message, std::string_view line);
    // Whether `run` is the newest launch and the supervisor still open. Takes mu_.
    bool isCurrent(const Run& run) const;
    // The plan of `run`'s launch (logged), and where it puts the model for the page.
    void planFor(Run& run, const std::string& exe, const std::string& model, uint64_t modelBytes);
    // Tells the fallback once per run; `whileCurrent`: only while no newer start or stop came.
    // Whether it took over. Takes mu_.
    bool askForCpuBuild(Run& run, const std::string& reason, bool whileCurrent = true);
    // The llama-server to start: the build the accelerator runs (Accelerator::build).
    std::string serverProgram();
    // Sets and sends the run's status while it is the current one. Takes mu_.
    void reportFor(Run& run, const char* word, const std::string& message);
    void stopAndWaitForExit();
    SwapOutcome restartHeld(const std::string& path, uint64_t ticket);  // restartWith under swapMu_
    void startUnlessRunningHeld();  // startUnlessRunning under swapMu_

    const Settings& settings_;
    StatusBoard& board_;
    Accelerator& accelerator_;
    InterruptPipe interrupt_;  // fired by shutdown: output readers stop

    mutable std::mutex mu_;  // guards the fields below
    std::condition_variable wake_;
    ChildRuns runs_;  // the run numbers, starts under way, closing: under mu_
    std::string modelPath_;
    int64_t port_;
    int64_t launchedPort_ = 0;
    uint16_t listeningPort_ = 0;
    std::shared_ptr<ChildProcess> child_;
    std::shared_ptr<Run> newest_;  // the newest launch, from the moment it has its number
    // For a swap waiting for child_'s load: whether child_'s exit watcher has had its end, whether
    // that end is being tried again (with fewer layers, or on another port: until that launch has
    // returned), and the server that child_ was itself started in place of that way (null for
    // other launches).
    bool childEnded_ = false;
    bool childRetrying_ = false;
    std::shared_ptr<ChildProcess> childRetries_;
    int ctxSize_ = 0;
    std::deque<std::chrono::steady_clock::time_point> recentExits_;  // unexpected, within the window
    bool loadRetried_ = false;
    // After the GPU ran out of memory while loading: the launch with fewer layers, for this
    // model, until the next start from outside. Tried once per such start.
    struct GpuRetry {
        std::string model;
        int gpuLayers = 0;
        int failedLayers = 0;
    };
    std::optional<GpuRetry> gpuRetry_;
    bool gpuRetried_ = false;
    int portRetries_ = 0;  // launches in a row whose port another program took first
    std::function<bool(const std::string&)> fallback_;
    uint64_t swapTickets_ = 0;
    uint64_t swapGeneration_ = 0;
    // What a dropped model that does not load gives way to: the model of the newest server
    // that said it listens; before any has, the pipeline's (set from outside, or passed over
    // in its turn by a drop).
    std::string listenedModel_;
    std::string pipelineModel_;

    std::mutex swapMu_;  // held by one swap from its stop until its start
    ThreadGroup threads_;
};

}  // namespace tolvar

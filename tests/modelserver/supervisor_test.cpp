// The supervisor with the stand-in llama-server (or small scripts) as real child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/orchestration/app.hpp"
#include "app/provisioning/data_dir.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using namespace std::chrono_literals;
using tolvar::testing::EventRecorder;
using tolvar::testing::PathDir;
using tolvar::testing::RecordedEvent;
using tolvar::testing::ScopedEnv;
using tolvar::testing::TempHome;

namespace {

constexpr uint64_t GiB = 1073741824ULL;
// Expected when a signal ends the server without a stop having been asked for. An exit with a
// status, 0 or 1 in these tests, is reported as "Server exited" instead.
const std::string kUnexpected = "Server exited unexpectedly. See logs (dyld/model load errors common on first run).";
const std::string kLoadFailed = "Failed to load model or libraries. Restart the app; if it persists, see logs.";
const std::string kContextFull =
    "Context/KV-cache limit reached. Reduce conversation length or restart with a smaller ctx-size.";

using Llama = std::pair<std::string, std::string>;  // status, message

// A free port (its digits hold no "500", as they had to when any line with "http" and "500"
// counted as context exhaustion).
int quietPort() {
    // Draws again until the digits fit: 45001 is refused because "500" sits inside it, 45010 is
    // taken.
    for (;;) {
        int p = tolvar::testing::freePort();
        if (std::to_string(p).find("500") == std::string::npos) return p;
    }
}

// One App with its recorder; the App goes first, joining its threads.
struct Rig {
    explicit Rig(Settings settings) : app(std::move(settings), AcceleratorChoice::vulkan()) { app.board.attach(&rec); }
    EventRecorder rec;
    App app;
};

class Supervisor : public ::testing::Test {
protected:
    void SetUp() override {
        Settings settings = Settings::fromEnvironment();
        settings.llamaPort = quietPort();
        // Restarts have suites of their own; here every exit is the last word.
        settings.serverRestart.enabled = false;
        // No Vulkan GPU, whatever this machine has (GpuLaunch tests the fit to a GPU); the
        // pipeline asks before the first start, so the probe's line is out of the way here too.
        settings.vulkanLoader = "libtolvar-test-no-vulkan.so.1";
        rig_ = std::make_unique<Rig>(settings);
        rig_->app.accelerator.device();
        rig_->rec.clear();
        modelDir_ = tolvar::testing::makeTempDir();
        model_ = modelDir_ + "/gemma-3n-E4B-it-Q4_K_M.gguf";
        sparseFile(model_, 4 * GiB + GiB / 2);
        bin_.script("sysctl", "echo 17179869184");
        bin_.script("vm_stat", "echo 'Pages free: 1.'");
    }
    void TearDown() override {
        app().server.stopLlamaServer();
        // Let the exit watcher of a launched server finish before the environment goes away.
        if (launched()) {
            EXPECT_TRUE(waitExited());
        }
        rig_.reset();
        tolvar::testing::removeTree(modelDir_);
    }

    App& app() { return rig_->app; }
    EventRecorder& rec() { return rig_->rec; }

    // Truncating an empty file upwards sets its size without writing data, so files of several GiB
    // cost almost no disk space or time. O_TRUNC lets the same path be reused for another size.
    static void sparseFile(const std::string& path, uint64_t size) {
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        // A failed ASSERT returns from this helper only. The test is marked as failed but its body
        // goes on.
        ASSERT_GE(fd, 0);
        ::close(fd);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    }
    // Tests steer the fake server through FAKE_LLAMA_ variables in the environment. They must be
    // set before the start that is meant to see them.
    void useFake() { bin_.link("llama-server", FAKE_LLAMA_SERVER_PATH); }
    void setModel(const std::string& path) { app().server.setModelPath(path); }
    std::string llamaStatus() { return app().board.llamaStatus(); }
    // Keeps the order of arrival, and repeated statuses stay as separate entries, so a test can
    // compare the whole sequence and catch an event too many.
    std::vector<Llama> llamaEvents() {
        std::vector<Llama> out;
        for (auto& e : rec().named("llama:status")) {
            out.emplace_back(e.payload.at("status").get<std::string>(), e.payload.at("message").get<std::string>());
        }
        return out;
    }
    // Both status and message must match exactly. Waiting for "stopped" with the default empty
    // message would not accept a "stopped" that carries "Server exited".
    bool waitLlama(const std::string& status, const std::string& message = "",
                   std::chrono::milliseconds timeout = 30s) {
        return rec().waitFor(
            [&](const RecordedEvent& e) {
                // The name is tested first because at() throws on a missing key, and events of
                // other kinds need not have a status or message.
                return e.name == "llama:status" && e.payload.at("status") == status &&
                       e.payload.at("message") == message;
            },
            timeout);
    }
    bool hasLogPrefix(const std::string& prefix) {
        for (auto& l : rec().logs()) {
            // Searching backwards from position 0 can match only at the start of the line, so a
            // prefix quoted further inside a line does not count.
            if (l.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    int countLogPrefix(const std::string& prefix) {
        int n = 0;
        // The comparison binds tighter than +=, so each line adds 1 or 0.
        for (auto& l : rec().logs()) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    // True for a launch since the last clear, even if that server has ended by now. After a clear
    // a server may be running while this says false.
    bool launched() { return hasLogPrefix("llama-server started with PID: "); }
    // The count is a total since the last clear, not a number of further exits. With two servers
    // launched since then, waiting for both takes waitExited(2).
    bool waitExited(int count = 1) {
        return tolvar::testing::eventually([&] { return countLogPrefix("llama-server exited: ") >= count; }, 30s);
    }
    // Picks a launch by its zero-based place in the log. With nth 1 the first launch line only
    // lowers the counter to 0, and the second one is returned.
    pid_t launchedPid(int nth = 0) {
        for (auto& l : rec().logs()) {
            // The prefix test stands first so that nth is lowered for launch lines alone, not for
            // every line looked at.
            if (l.rfind("llama-server started with PID: ", 0) == 0 && nth-- == 0) {
                // The prefix is 31 characters long, so what follows is the number itself.
                return static_cast<pid_t>(std::stol(l.substr(31)));
            }
        }
        // No such launch. The value must be ruled out before it reaches kill with a real signal,
        // since kill takes -1 to mean every process the caller may signal.
        return -1;
    }

    std::unique_ptr<Rig> rig_;
    TempHome home_;
    PathDir bin_;
    std::string modelDir_;
    std::string model_;
};

TEST_F(Supervisor, StartLogsEachStepAndReportsRunningOnceTheServerListens) {
    useFake();
    setModel(model_);
    std::string argsFile = modelDir_ + "/args.json";
    ScopedEnv args("FAKE_LLAMA_ARGS_FILE", argsFile);
    // A load time of 200 ms keeps the server in "starting" for a while before it listens.
    ScopedEnv load("FAKE_LLAMA_LOAD_MS", "200");

    app().server.startLlamaServer();
    ASSERT_TRUE(waitLlama("running"));
    EXPECT_EQ(llamaStatus(), "running");
    EXPECT_EQ(llamaEvents(), (std::vector<Llama>{{"starting", ""}, {"running", ""}}));

    std::string exe = bin_.path() + "/llama-server";
    // The size is taken from the file itself, so the expected log line holds for whatever build of
    // the fake server is in use.
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    std::string port = std::to_string(app().server.port());
    // 16384 follows from the 16 GiB in SetUp, and the 0 layers from there being no GPU. The alias
    // is the model's file name without its directory.
    std::string list = "[-m " + model_ + " --host 127.0.0.1 --port " + port +
                       " --ctx-size 16384 --no-warmup --n-gpu-layers 0 --alias " + tolvar::baseName(model_) + "]";
    std::vector<std::string> want = {
        "startLlamaServer() called",
        "llama-server binary path: " + exe,
        "llama-server exists, size: " + std::to_string(st.st_size) + ", mode: -rwxr-xr-x",
        "Model file exists, size: " + std::to_string(4 * GiB + GiB / 2) + " bytes",
        "Using context size: 16384",
        "Starting: " + exe + " " + list,
        "Starting llama-server process...",
        "llama-server started with PID: " + std::to_string(launchedPid()),
    };
    auto logs = rec().logs();
    // Must be an ASSERT: the next line steps want.size() entries into the log and would run past
    // the end of a shorter one.
    ASSERT_GE(logs.size(), want.size());
    // Only the leading lines have a fixed order. The server's own output comes in from another
    // process, so it is waited for separately below.
    EXPECT_EQ(std::vector<std::string>(logs.begin(), logs.begin() + static_cast<long>(want.size())), want);
    EXPECT_TRUE(rec().waitForLog("[llama] main: server is listening on http://127.0.0.1:" + port));
    EXPECT_TRUE(rec().waitForLog("Detected server is listening!"));

    // Working directory is the executable's directory; standard input is the null device.
    auto recorded = nlohmann::json::parse(tolvar::testing::readFile(argsFile));
    EXPECT_EQ(recorded.at("cwd"), bin_.path());

    // A stop kills the process silently: the exit is logged, no event follows.
    pid_t pid = launchedPid();
    ASSERT_GT(pid, 0);
    // From here on any status event would be one caused by the stop, so the list can simply be
    // checked for being empty.
    rec().clear();
    app().server.stopLlamaServer();
    EXPECT_EQ(llamaStatus(), "stopped");
    ASSERT_TRUE(waitExited());
    EXPECT_TRUE(rec().waitForLog("llama-server exited: signal: killed"));
    std::this_thread::sleep_for(200ms);  // give a wrongly sent event time to show up
    EXPECT_TRUE(llamaEvents().empty());
    // Signal 0 sends nothing and only asks whether the pid exists. A zombie would still answer 0,
    // so -1 shows that the child was also waited for.
    EXPECT_EQ(::kill(pid, 0), -1);  // reaped: the pid names no process of ours
}

TEST_F(Supervisor, ArgumentsFollowHostMemoryAndModelSize) {
    useFake();
    // The sizes are numbers because files and scripts are made from them. The context and layers
    // are text because they are compared with the arguments as the server received them.
    struct Case {
        const char* name;
        uint64_t memory;
        // 7516192768 is 7 * 1073741824. The last two cases lie on either side of that edge: with
        // the same 32 GiB of memory, one byte less raises the context from 8192 to 32768.
        uint64_t model;
        const char* ctx;
        const char* layers;
    };
    // Without a GPU: the context from the memory, capped for a model of 7 GiB or more.
    const Case cases[] = {
        {"4.5 GiB model, 16 GiB", 16 * GiB, 4 * GiB + GiB / 2, "16384", "0"},
        {"4.5 GiB model, 8 GiB", 8 * GiB, 4 * GiB + GiB / 2, "4096", "0"},
        {"7 GiB model, 32 GiB", 32 * GiB, 7516192768ULL, "8192", "0"},
        {"7 GiB less one byte, 32 GiB", 32 * GiB, 7516192767ULL, "32768", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one App, so the exit line of the previous case would otherwise satisfy
        // waitExited() before this case's server has ended.
        rec().clear();
        // Replaces the script of the previous case. The expected contexts come out only if the
        // memory is asked for again at each start.
        bin_.script("sysctl", "echo " + std::to_string(c.memory));
        std::string model = modelDir_ + "/model.gguf";
        sparseFile(model, c.model);
        setModel(model);
        // A file left by the previous case has to go, or the wait below would find it at once and
        // compare old arguments.
        std::string argsFile = modelDir_ + "/args.json";
        ::unlink(argsFile.c_str());
        ScopedEnv args("FAKE_LLAMA_ARGS_FILE", argsFile);

        app().server.startLlamaServer();
        ASSERT_TRUE(tolvar::testing::eventually([&] { return tolvar::testing::pathExists(argsFile); }));
        auto recorded = nlohmann::json::parse(tolvar::testing::readFile(argsFile));
        // The whole list is compared, so an extra, missing or reordered argument fails the case
        // too.
        std::vector<std::string> want = {"-m",         model,  "--host",      "127.0.0.1",
                                         "--port",     std::to_string(app().server.port()),
                                         "--ctx-size", c.ctx,  "--no-warmup", "--n-gpu-layers",
                                         c.layers,     "--alias", "model.gguf"};
        EXPECT_EQ(recorded.at("args").get<std::vector<std::string>>(), want);
        app().server.stopLlamaServer();
        // Waiting here keeps a late exit line from landing in the log of the next case after its
        // clear.
        ASSERT_TRUE(waitExited());
    }
}

TEST_F(Supervisor, ExitReportsDependOnHowTheServerEnded) {
    useFake();
    setModel(model_);
    {
        SCOPED_TRACE("exit status 0 while running");
        // The delay leaves time for the "running" event, so the exit is seen on a server that was
        // up.
        ScopedEnv exitAfter("FAKE_LLAMA_EXIT_AFTER_MS", "300");
        app().server.startLlamaServer();
        ASSERT_TRUE(waitLlama("stopped", "Server exited"));
        EXPECT_EQ(llamaEvents(), (std::vector<Llama>{{"starting", ""}, {"running", ""}, {"stopped", "Server exited"}}));
        EXPECT_TRUE(rec().waitForLog("llama-server exited: <nil>"));
    }
    {
        SCOPED_TRACE("killed from outside while starting");
        // Without the clear, the launch line of the first block would satisfy launched(), and
        // launchedPid() would return a process that is already gone.
        rec().clear();
        // A load of 60 seconds holds the server in "starting", so the kill lands before it listens
        // and no "running" may appear.
        ScopedEnv load("FAKE_LLAMA_LOAD_MS", "60000");
        app().server.startLlamaServer();
        ASSERT_TRUE(tolvar::testing::eventually([&] { return launched(); }));
        // The log line afterwards reads the same as for a stop, "signal: killed". The difference
        // is the event: a stop sends none, a kill from outside sends kUnexpected.
        ASSERT_EQ(::kill(launchedPid(), SIGKILL), 0);
        ASSERT_TRUE(waitLlama("stopped", kUnexpected));
        EXPECT_EQ(llamaEvents(), (std::vector<Llama>{{"starting", ""}, {"stopped", kUnexpected}}));
        EXPECT_TRUE(rec().waitForLog("llama-server exited: signal: killed"));
    }
    {
        SCOPED_TRACE("model fails to load");
        rec().clear();
        ScopedEnv fail("FAKE_LLAMA_FAIL_LOAD", "1");
        app().server.startLlamaServer();
        ASSERT_TRUE(waitLlama("stopped", "Server exited"));
        // The error comes from a line of output and "stopped" from the end of the process. The
        // fixed order means that the output is handled before the exit is reported.
        EXPECT_EQ(llamaEvents(),
                  (std::vector<Llama>{{"starting", ""}, {"error", kLoadFailed}, {"stopped", "Server exited"}}));
        EXPECT_TRUE(rec().waitForLog("[llama] main: exiting due to model loading error"));
        EXPECT_TRUE(rec().waitForLog("llama-server exited: exit status 1"));
    }
}

TEST_F(Supervisor, LoadingLinesAreActedOnInOrderAndOnceItListensOnlyTimingsCount) {
    useFake();
    setModel(model_);
    // While loading, the server's own lines in their own shape: a context that does not fit is
    // reported, a line that only mentions such words is not. (The stand-in then listens all the
    // same, as a server whose load went on.)
    ScopedEnv loading("FAKE_LLAMA_EXTRA_LINES",
                      "llama_kv_cache: KV cache ALLOC failed, see http 500\n"
                      "0.00.010.000 E llama_init_from_model: failed to initialize the context: failed to allocate "
                      "buffer for kv cache\n"
                      "main: exiting due to model loading error\n"
                      "got exception: {\"message\":\"but got: main: server is listening on http://x\"}");
    app().server.startLlamaServer();
    ASSERT_TRUE(waitLlama("running"));
    EXPECT_EQ(llamaEvents(), (std::vector<Llama>{{"starting", ""}, {"error", kContextFull}, {"running", ""}}));
    EXPECT_TRUE(rec().waitForLog("[llama] main: exiting due to model loading error"));
    // Why, for the page: the first line that said so, in the server's own words.
    EXPECT_EQ(app().server.lastLoadError(),
              "llama_init_from_model: failed to initialize the context: failed to allocate buffer for kv cache");
    app().server.stopLlamaServer();
    ASSERT_TRUE(waitExited());

    // Serving: the same shapes, and the listening line again, are only logged.
    rec().clear();
    ScopedEnv at("FAKE_LLAMA_EXTRA_LINES_AT", "ready");
    ScopedEnv serving("FAKE_LLAMA_EXTRA_LINES",
                      "main: server is listening on http://127.0.0.1:1\n"
                      "llama_model_load: error loading model: bad magic\n"
                      "llama_init_from_model: failed to initialize the context: failed to allocate buffer for kv cache\n"
                      "END");
    app().server.setPort(quietPort());
    app().server.startLlamaServer();
    ASSERT_TRUE(rec().waitForLog("[llama] END"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(llamaEvents(), (std::vector<Llama>{{"starting", ""}, {"running", ""}}));
    EXPECT_EQ(llamaStatus(), "running");
    EXPECT_TRUE(rec().waitForLog("[llama] llama_model_load: error loading model: bad magic"));
    EXPECT_EQ(countLogPrefix("Detected server is listening!"), 1);
    EXPECT_EQ(app().server.listeningPort(), app().server.port());
    // A new launch has said nothing about a failed load.
    EXPECT_EQ(app().server.lastLoadError(), "");
}

// The reason kept for the page is at most 300 bytes of valid UTF-8, cut between characters,
// whatever the server wrote: colours, its log prefix, bytes that are no UTF-8, a long line.
TEST_F(Supervisor, TheLoadFailureKeptForThePageIsShortValidText) {
    useFake();
    setModel(model_);
    std::string accents;
    for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";  // é
    ScopedEnv loading("FAKE_LLAMA_EXTRA_LINES",
                      "\x1b[31m0.00.010.000 E llama_model_load: error loading model: \xffx" + accents + "\x1b[0m");
    app().server.startLlamaServer();
    ASSERT_TRUE(waitLlama("running"));
    std::string want = "llama_model_load: error loading model: \xef\xbf\xbdx";
    for (int i = 0; i < 128; ++i) want += "\xc3\xa9";
    EXPECT_EQ(want.size(), 299u);  // the next character does not fit whole
    EXPECT_EQ(app().server.lastLoadError(), want);
}

// The blocks follow the order in which a start makes its checks: the executable, the model path,
// the model file, then the launch. Each block gets one check further than the one before.
TEST_F(Supervisor, FailedStartsReportAndLeaveNothingRunning) {
    {
        SCOPED_TRACE("no executable");
        // Has to run before useFake(), while the private directory still holds no llama-server.
        app().server.startLlamaServer();
        EXPECT_EQ(llamaEvents(), (std::vector<Llama>{{"starting", ""}, {"error", "llama-server not found"}}));
        EXPECT_EQ(rec().logs(), (std::vector<std::string>{"startLlamaServer() called", "llama-server binary path: ",
                                                          "ERROR: llama-server not found"}));
    }
    useFake();
    std::string exe = bin_.path() + "/llama-server";
    {
        SCOPED_TRACE("empty model path");
        rec().clear();
        setModel("");
        app().server.startLlamaServer();
        // An empty path is a state of its own, "no_model", and not an error, although the log line
        // does begin with ERROR.
        EXPECT_EQ(llamaEvents(), (std::vector<Llama>{{"starting", ""}, {"no_model", ""}}));
        EXPECT_EQ(llamaStatus(), "no_model");
        auto logs = rec().logs();
        // The entries are read by index below, so the count has to be certain first.
        ASSERT_EQ(logs.size(), 4u);
        EXPECT_EQ(logs[1], "llama-server binary path: " + exe);
        EXPECT_EQ(logs[2].rfind("llama-server exists, size: ", 0), 0u);
        EXPECT_EQ(logs[3], "ERROR: No model path");
    }
    {
        SCOPED_TRACE("missing model");
        rec().clear();
        std::string missing = modelDir_ + "/gone.gguf";
        setModel(missing);
        app().server.startLlamaServer();
        // The same system error text ends both the event and the log line; only the words in front
        // of it differ.
        std::string err = "stat " + missing + ": No such file or directory";
        EXPECT_EQ(llamaEvents(), (std::vector<Llama>{{"starting", ""}, {"error", "Cannot access model: " + err}}));
        EXPECT_EQ(rec().logs().back(), "ERROR: Cannot stat model: " + err);
    }
    {
        SCOPED_TRACE("executable that cannot be run");
        rec().clear();
        TempHome otherHome;  // an install in the data directory is looked at before PATH
        // The file exists, so looking it up succeeds. Without execute permission it fails only
        // when the process is to be launched, which is the step under test.
        std::string broken = otherHome.plantLlamaServer("not a program");
        ::chmod(broken.c_str(), 0644);
        setModel(model_);
        app().server.startLlamaServer();
        auto events = llamaEvents();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].first, "error");
        // Only the beginning is compared, since the rest describes the system's error.
        EXPECT_EQ(events[1].second.rfind("Failed to start: ", 0), 0u) << events[1].second;
        EXPECT_EQ(rec().logs().back().rfind("ERROR starting llama-server: ", 0), 0u);
        EXPECT_FALSE(launched());
        EXPECT_EQ(llamaStatus(), "error");
        // A failed launch must not leave a command behind that a later stop would take for a
        // running server.
        EXPECT_EQ(app().server.llamaCmd(), nullptr);
    }
}

// Scripts standing in for a server that misbehaves on its output.
TEST_F(Supervisor, FloodedOutputIsHandledWithoutHangingAndTheLogStaysBounded) {
    // Writes 1500 lines to each of the two streams, then a line with bytes that are not valid
    // UTF-8, and last a piece without a newline, which must still be delivered when the stream
    // ends.
    bin_.script("llama-server",
                "i=0\n"
                "while [ $i -lt 1500 ]; do echo \"out $i\"; echo \"err $i\" >&2; i=$((i+1)); done\n"
                "printf 'bin \\377\\376\\000\\001 x\\r\\n'\n"
                "printf 'final without line end'");
    setModel(model_);
    app().server.startLlamaServer();
    ASSERT_TRUE(rec().waitForLog("[llama] final without line end", 60s));
    ASSERT_TRUE(waitLlama("stopped", "Server exited", 60s));
    EXPECT_TRUE(rec().waitForLog("[llama] out 1499"));
    EXPECT_TRUE(rec().waitForLog("[llama] err 1499"));
    // Each of the two invalid bytes becomes U+FFFD, three bytes long, and the carriage return is
    // dropped. The length is given because the text holds a NUL: 8 + 4 + 6 + 1 + 1 + 2 = 22 bytes.
    EXPECT_TRUE(rec().waitForLog(std::string("[llama] bin \xEF\xBF\xBD\xEF\xBF\xBD\0\x01 x", 22)));
    EXPECT_FALSE(hasLogPrefix("Scanner error"));
    // More than 3000 lines went in, and the board keeps just its maximum.
    EXPECT_EQ(app().board.logLines().size(), kMaxLogEntries);
}

TEST_F(Supervisor, OverlongLinesAreCutAndTheReadingGoesOn) {
    // A line past the limit is logged in part with its length, and the next lines are read: the
    // listening line after it, and lines that never end (a megabyte on each stream) until exit.
    bin_.script("llama-server",
                "echo 'before'\n"
                "head -c 102400 /dev/zero | tr '\\0' a; echo\n"
                "echo 'main: server is listening on http://127.0.0.1:1'\n"
                "sleep 0.2\n"
                "head -c 1000000 /dev/zero | tr '\\0' b\n"
                "head -c 1000000 /dev/zero | tr '\\0' c >&2\n"
                "exit 0");
    setModel(model_);
    app().server.startLlamaServer();
    ASSERT_TRUE(waitLlama("stopped", "Server exited", 60s));
    EXPECT_TRUE(rec().waitForLog("[llama] before"));
    EXPECT_TRUE(rec().waitForLog("[llama] " + std::string(1024, 'a') + " [cut: a line of 102400 bytes]"));
    EXPECT_TRUE(rec().waitForLog("Detected server is listening!"));
    EXPECT_TRUE(rec().waitForLog("[llama] " + std::string(1024, 'b') + " [cut: a line of 1000000 bytes]"));
    EXPECT_TRUE(rec().waitForLog("[llama] " + std::string(1024, 'c') + " [cut: a line of 1000000 bytes]"));
    EXPECT_FALSE(hasLogPrefix("Scanner error"));
    EXPECT_EQ(llamaEvents(), (std::vector<Llama>{{"starting", ""}, {"running", ""}, {"stopped", "Server exited"}}));
}

TEST_F(Supervisor, ReplacedServerNeverReportsOverItsSuccessor) {
    useFake();
    setModel(model_);
    // The long load keeps both servers in "starting", so any other status before the final kill
    // could come only from the first one's exit.
    ScopedEnv load("FAKE_LLAMA_LOAD_MS", "60000");
    app().server.startLlamaServer();
    ASSERT_TRUE(tolvar::testing::eventually([&] { return launched(); }));
    pid_t first = launchedPid();

    // A second start without a stop: the first process is now followed only by its watchers.
    app().server.setPort(quietPort());
    app().server.startLlamaServer();
    // Waits for the second launch line, since launched() is already true from the first.
    ASSERT_TRUE(tolvar::testing::eventually([&] { return launchedPid(1) > 0; }));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitExited());
    std::this_thread::sleep_for(200ms);
    // Two starts and nothing else: the exit of the first server is logged but sends no event.
    EXPECT_EQ(llamaEvents(), (std::vector<Llama>{{"starting", ""}, {"starting", ""}}));
    EXPECT_EQ(llamaStatus(), "starting");

    // The current one still reports its own end.
    ASSERT_EQ(::kill(launchedPid(1), SIGKILL), 0);
    ASSERT_TRUE(waitLlama("stopped", kUnexpected));
}

TEST_F(Supervisor, StopThenStartAtOnceLeavesTheNewServerRunning) {
    // The old server's exit is seen while the new start is still probing the host: that exit
    // belongs to the stopped server and must not touch the new one's status.
    useFake();
    setModel(model_);
    // The order of the old exit and the new start differs from run to run, so several rounds give
    // the overlap more chances to occur.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        app().server.startLlamaServer();
        ASSERT_TRUE(waitLlama("running"));
        // The events of the first server are dropped, so the pair expected below belongs to the
        // second one and a late "stopped" would stand out.
        rec().clear();
        app().server.stopLlamaServer();
        app().server.setPort(quietPort());  // the old one may not have let go of its port yet
        app().server.startLlamaServer();
        ASSERT_TRUE(waitLlama("running"));
        ASSERT_TRUE(waitExited());
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(llamaEvents(), (std::vector<Llama>{{"starting", ""}, {"running", ""}}));
        EXPECT_EQ(llamaStatus(), "running");
        app().server.stopLlamaServer();
        // Two exit lines are due since the clear, the replaced server's and this one's. Waiting
        // for both lets the next round count from zero.
        ASSERT_TRUE(waitExited(2));
        rec().clear();
    }
}

TEST_F(Supervisor, ShutdownKillsTheServerWithoutAReport) {
    useFake();
    setModel(model_);
    app().server.startLlamaServer();
    ASSERT_TRUE(waitLlama("running"));
    pid_t pid = launchedPid();
    ASSERT_GT(pid, 0);
    // Drops "starting" and "running", so the check for no events covers the shutdown alone.
    rec().clear();
    app().shutdown(&rec());
    ASSERT_TRUE(waitExited());
    EXPECT_TRUE(rec().waitForLog("llama-server exited: signal: killed"));
    EXPECT_TRUE(llamaEvents().empty());
    EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(Supervisor, StartAfterShutdownLaunchesNothing) {
    useFake();
    setModel(model_);
    app().shutdown(&rec());
    app().server.startLlamaServer();
    EXPECT_FALSE(launched());
    EXPECT_EQ(app().server.llamaCmd(), nullptr);
    // Not even "starting" may appear, which the starts refused for other reasons do send.
    EXPECT_TRUE(llamaEvents().empty());
    EXPECT_EQ(llamaStatus(), "stopped");
}

// Either side may win, so the test fixes only what holds both ways: at most one "stopped" event,
// and "stopped" as the final status.
TEST_F(Supervisor, StopRacingTheServersOwnExitReportsAtMostOnce) {
    useFake();
    setModel(model_);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        rec().clear();
        ScopedEnv exitAfter("FAKE_LLAMA_EXIT_AFTER_MS", "150");
        ScopedEnv status("FAKE_LLAMA_EXIT_STATUS", "3");
        app().server.startLlamaServer();
        // The stop comes 120 to 170 ms after the start returns, in steps of 10, around the 150 ms
        // after which the server is set to exit by itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(120 + 10 * round));
        std::thread stopper([&] { app().server.stopLlamaServer(); });
        stopper.join();
        ASSERT_TRUE(waitExited());
        std::this_thread::sleep_for(100ms);
        auto events = llamaEvents();
        int stopped = 0;
        for (auto& [s, m] : events) stopped += s == "stopped";
        // None if the stop came first, one if the server's own exit did.
        EXPECT_LE(stopped, 1);
        EXPECT_EQ(llamaStatus(), "stopped");
    }
}

}  // namespace

// Start-up, the service pipeline and shutdown, with stand-in programs on PATH and nothing on
// the network: the order of what the page hears, the failure exits, and shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "app/orchestration/app.hpp"
#include "app/core/settings.hpp"
#include "app/provisioning/data_dir.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/process_identity.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using namespace tolvar::testing;

namespace {

bool hasPrefix(const std::vector<std::string>& all, const std::string& prefix) {
    return std::any_of(all.begin(), all.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}

std::string closedURL() { return "http://127.0.0.1:" + std::to_string(freePort()); }

// Writes the shell's pid to `file` under another name first and renames it into place: a test
// that sees the file finds the whole pid in it. (Written in place, the file exists empty until
// the shell's write, and a child killed in between leaves it empty for good.)
std::string recordPid(const std::string& file) {
    return "echo $$ > '" + file + ".new' && mv '" + file + ".new' '" + file + "'\n";
}

// A stand-in server that says it listens and then waits; its pid lands in a file.
void installLlamaStandIn(const PathDir& bin) {
    bin.script("llama-server", recordPid(bin.path() + "/llama.pid") +
                                   "echo 'main: server is listening on http://0.0.0.0:1' >&2\nexec sleep 60");
}

void installTunnelStandIn(const PathDir& bin) {
    bin.script("cloudflared", recordPid(bin.path() + "/tunnel.pid") + "exec sleep 60");
}

// The pid a stand-in recorded; 0 while it has not.
pid_t recordedPid(const std::string& pidFile) {
    const std::string text = readFile(pidFile);
    return text.empty() ? 0 : static_cast<pid_t>(std::stoi(text));
}

#ifdef __linux__
long parentOf(const std::string& pid) {
    const std::string stat = readFile("/proc/" + pid + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // After the name: " STATE PPID ...".
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    return parent;
}
#endif

// Gone once it is no longer ours: neither our child nor the child of its leash, which is ours
// (the app runs here, so every program it starts stays ours until reaped, zombies included). The
// pid alone is not enough: with a small pid space and other suites spawning beside us, another
// program may hold it by the time we look.
bool processGone(pid_t program) {
    const std::string pid = std::to_string(program);
#ifdef __linux__
    const long self = static_cast<long>(::getpid());
    const long parent = parentOf(pid);
    return parent != self && (parent <= 1 || parentOf(std::to_string(parent)) != self);
#else
    return ::kill(program, 0) != 0;
#endif
}

// Each test: a fresh home, stand-in programs on PATH (the tunnel client always; the inference
// server where a test asks for it) and an App on free ports, made on first use so that it reads
// the environment the test set up. It goes (shut down) before the environment is restored.
class Pipeline : public ::testing::Test {
protected:
    Pipeline() { installTunnelStandIn(bin); }

    App* app() {
        if (!app_) {
            Settings settings = Settings::fromEnvironment();
            settings.gatewayPort = freePort();
            settings.llamaPort = freePort();
            // A download from a closed port is a passing failure: tried again, briefly.
            settings.timings.downloadRetryFirstPause = std::chrono::milliseconds(10);
            settings.timings.downloadRetryLimit = std::chrono::milliseconds(100);
            // No Vulkan GPU, whatever this machine has: the CPU build.
            settings.vulkanLoader = "libtolvar-test-no-vulkan.so.1";
            app_ = std::make_unique<App>(settings);
            app_->board.attach(&rec);
        }
        return app_.get();
    }

    TempHome home;
    PathDir bin;
    EventRecorder rec;
    std::unique_ptr<App> app_;
};

}  // namespace

TEST_F(Pipeline, StartupRegistersTheDropHandlerLooksForAModelAndStartsThePipeline) {
    installLlamaStandIn(bin);
    std::string model = getModelsDir() + "/Model.GGUF";
    writeFile(model, "gguf");
    writeFile(getModelsDir() + "/half.gguf.part", "x");

    app()->startup(&rec);
    EXPECT_TRUE(rec.dropHandler()) << "the drop handler is registered by start-up";
    EXPECT_FALSE(pathExists(getModelsDir() + "/half.gguf.part"));
    EXPECT_EQ(app()->server.modelPath(), model);
    ASSERT_TRUE(rec.waitForLog("Exposing to internet\u2026"));
    expectInOrder(rec.logs(), {"App starting...", "Found existing model: " + model, "Starting services...",
                               "Checking for llama-server at: " + bin.path() + "/llama-server", "Using model: " + model,
                               "Starting llama server...", "Starting local proxy...", "Exposing to internet\u2026"});
    // The pipeline's last step launches the tunnel client; let it finish before the fixture
    // restores the environment that the launch reads.
    EXPECT_TRUE(eventually([&] { return app()->tunnel.tunnelCmd() != nullptr; }));
    app()->shutdown(&rec);
}

TEST_F(Pipeline, AFullRunBringsUpServerProxyAndTunnelAndShutdownTakesThemDown) {
    installLlamaStandIn(bin);
    std::string model = getModelsDir() + "/m.gguf";
    writeFile(model, "gguf");
    app()->server.setModelPath(model);

    app()->startServices();

    auto logs = rec.logs();
    expectInOrder(logs, {"Starting services...", "Checking for llama-server at: " + bin.path() + "/llama-server",
                         "Using model: " + model, "Starting llama server...", "Starting local proxy...",
                         "Exposing to internet\u2026"});
    EXPECT_TRUE(hasPrefix(logs, "Cleared quarantine on ") || hasPrefix(logs, "Note: could not clear quarantine on "))
        << "the quarantine marks are cleared on every successful model stage";
    EXPECT_FALSE(hasPrefix(logs, "llama-server not found")) << "a server on PATH is used as it is";
    auto statuses = rec.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "starting") << "the tunnel stage ran last";
    pid_t llama = 0, tunnel = 0;
    ASSERT_TRUE(eventually([&] {
        llama = recordedPid(bin.path() + "/llama.pid");
        tunnel = recordedPid(bin.path() + "/tunnel.pid");
        return llama > 0 && tunnel > 0;
    }));
    EXPECT_FALSE(processGone(llama));
    EXPECT_FALSE(processGone(tunnel));

    size_t before = rec.events().size();
    app()->shutdown(&rec);
    EXPECT_EQ(app()->GetStatus(), "stopped");
    EXPECT_EQ(app()->board.llamaStatus(), "stopped");
    EXPECT_FALSE(app()->gateway.running());
    // Reaped before shutdown returned: the leash reaps its program before it ends itself.
    EXPECT_TRUE(processGone(llama));
    EXPECT_TRUE(processGone(tunnel));
    auto events = rec.events();
    for (size_t i = before; i < events.size(); ++i) {
        const auto& e = events[i];
        EXPECT_EQ(e.name, "app:log") << "shutdown sends no status event, got " << e.name << " " << e.payload.dump();
    }
}

TEST_F(Pipeline, AFailedModelStageSkipsTheServerButStillBringsUpTheGatewayAndTheTunnel) {
    installLlamaStandIn(bin);
    ScopedEnv hub("TOLVAR_HUB_BASE_URL", closedURL());

    app()->startServices();

    auto logs = rec.logs();
    EXPECT_TRUE(hasPrefix(logs, "ERROR ensuring model: "));
    EXPECT_FALSE(hasPrefix(logs, "Starting llama server..."));
    // A model dropped later is served and published through them.
    EXPECT_TRUE(hasPrefix(logs, "Starting local proxy..."));
    EXPECT_TRUE(app()->gateway.running());
    auto llama = rec.named("llama:status");
    ASSERT_EQ(llama.size(), 1u);
    EXPECT_EQ(llama[0].payload.at("status"), "error");
    EXPECT_EQ(llama[0].payload.at("message").get<std::string>().rfind("Failed to prepare model: ", 0), 0u);
    EXPECT_EQ(app()->board.llamaStatus(), "error");
    auto statuses = rec.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "starting") << "the tunnel still comes up";
    app()->shutdown(&rec);
}

TEST_F(Pipeline, AFailedServerInstallEndsThePipelineWithTheErrorStatus) {
    ScopedEnv releases("TOLVAR_RELEASES_BASE_URL", closedURL());
    ScopedEnv digest("TOLVAR_LLAMA_ARCHIVE_SHA256", std::string(64, '0'));

    app()->startServices();

    auto logs = rec.logs();
    expectInOrder(logs, {"Starting services...", "Checking for llama-server at: ", "llama-server not found, downloading..."});
    EXPECT_TRUE(hasPrefix(logs, "ERROR downloading llama.cpp: "));
    EXPECT_FALSE(hasPrefix(logs, "Using model")) << "nothing after a failed install";
    auto status = rec.named("tunnel:status");
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].payload, (nlohmann::json{{"status", "downloading"}, {"url", "llama.cpp"}, {"data", ""}}));
    EXPECT_EQ(status[1].payload.at("status"), "error");
    EXPECT_EQ(status[1].payload.at("data").get<std::string>().rfind("Failed to download llama.cpp: ", 0), 0u);
    EXPECT_EQ(app()->GetStatus(), "error");
    EXPECT_FALSE(pathExists(bin.path() + "/tunnel.pid"));
}

TEST_F(Pipeline, AfterShutdownThePipelineBeginsNoNewStage) {
    installLlamaStandIn(bin);
    writeFile(getModelsDir() + "/m.gguf", "gguf");
    app()->server.setModelPath(getModelsDir() + "/m.gguf");

    app()->shutdown(&rec);
    app()->startServices();

    EXPECT_EQ(rec.logs(), (std::vector<std::string>{"Starting services...",
                                                    "Checking for llama-server at: " + bin.path() + "/llama-server"}));
    EXPECT_FALSE(pathExists(bin.path() + "/llama.pid"));
    EXPECT_FALSE(pathExists(bin.path() + "/tunnel.pid"));
    EXPECT_EQ(app()->GetStatus(), "stopped");
}

// A server or tunnel client an earlier run left running is ended at start, before anything else;
// a process that merely holds a recorded pid now (another program, or another start time) is
// not, and neither are the children of a run that still goes (a second window of the app).
TEST_F(Pipeline, StartEndsWhatAnEarlierRunLeftRunningButNoStranger) {
    ScopedEnv version("TOLVAR_VERSION_BASE_URL", closedURL()), hub("TOLVAR_HUB_BASE_URL", closedURL()),
        releases("TOLVAR_RELEASES_BASE_URL", closedURL()), api("TOLVAR_RELEASES_API_URL", closedURL());
    auto sleeper = [] {
        auto child = ChildProcess::spawn({.program = "sleep", .args = {"60"}});
        EXPECT_TRUE(child) << child.error().text();
        return *child;
    };
    auto identity = [](pid_t pid) {
        std::optional<ProcessIdentity> id;
        EXPECT_TRUE(eventually([&] { return (id = processIdentity(pid)) && baseName(id->program) == "sleep"; }));
        return id.value_or(ProcessIdentity{});
    };
    auto entry = [](pid_t pid, const ProcessIdentity& id) {
        return nlohmann::json{{"pid", pid}, {"program", id.program}, {"start", id.startTime}};
    };
    // An earlier run: a program that is gone now.
    auto gone = ChildProcess::spawn({.program = "true"});
    ASSERT_TRUE(gone);
    const pid_t goneRun = (*gone)->pid();
    ASSERT_TRUE((*gone)->wait());
    const nlohmann::json earlierRun{{"pid", goneRun}, {"program", "/opt/tolvar/tolvar"}, {"start", 1}};
    const nlohmann::json thisRun = entry(::getpid(), *processIdentity(::getpid()));

    struct Planted {
        const char* what;
        std::shared_ptr<ChildProcess> process;
        nlohmann::json run, child;
        bool ended;
    };
    std::vector<Planted> planted;
    auto leftover = sleeper(), laterStart = sleeper(), otherProgram = sleeper(), liveRunsChild = sleeper();
    const auto id = identity(leftover->pid());
    auto shifted = identity(laterStart->pid());
    shifted.startTime += 1;
    auto renamed = identity(otherProgram->pid());
    renamed.program = "/usr/local/bin/llama-server";
    planted.push_back({"a leftover", leftover, earlierRun, entry(leftover->pid(), id), true});
    planted.push_back({"another start time", laterStart, earlierRun, entry(laterStart->pid(), shifted), false});
    planted.push_back({"another program", otherProgram, earlierRun, entry(otherProgram->pid(), renamed), false});
    planted.push_back({"a live run's child", liveRunsChild, thisRun, entry(liveRunsChild->pid(), identity(liveRunsChild->pid())), false});
    makeDirectories(getChildRecordsDir());
    for (std::size_t i = 0; i < planted.size(); ++i) {
        writeFile(getChildRecordsDir() + "/" + std::to_string(i) + ".json",
                  nlohmann::json{{"run", planted[i].run}, {"child", planted[i].child}}.dump());
    }

    app()->startup(&rec);
    ASSERT_TRUE(rec.waitForLog("App starting..."));
    app()->shutdown(&rec);

    for (const auto& p : planted) {
        SCOPED_TRACE(p.what);
        const bool ended = p.process->exited() || !processIdentity(p.process->pid());
        EXPECT_EQ(ended, p.ended);
        p.process->kill();
        EXPECT_EQ(p.process->wait().error().text(), "signal: killed");
    }
    expectInOrder(rec.logs(), {"Ended sleep (pid " + std::to_string(leftover->pid()) + "), left running by an earlier run",
                               "App starting..."});
    EXPECT_FALSE(pathExists(getChildRecordsDir() + "/0.json"));
    EXPECT_TRUE(pathExists(getChildRecordsDir() + "/3.json")) << "a live run keeps its records";
}

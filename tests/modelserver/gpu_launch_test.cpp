// The launch where a GPU takes layers, through the whole app with the stand-in server as a real
// child process; the model is a sparse file with Gemma 3n's real tensor table. On a Mac: the
// app is handed the Metal accelerator with a chosen device answer (the tests run on Linux). On
// Linux: the GPU probe runs on a stand-in Vulkan loader listing a chosen GPU, and the server is
// one of the user's own on PATH. What the server is launched with, what the log says about the
// fit, the server's own layer count repeated, a dropped model planned the same way, and the speed
// line after buffered and streamed replies through the gateway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "app/orchestration/app.hpp"
#include "app/modelserver/gguf_header.hpp"
#include "app/modelserver/gpu_fit.hpp"
#include "gemma3n_gguf.hpp"
#include "support/http_client.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using namespace std::chrono_literals;
using tolvar::testing::ScopedEnv;

namespace {

constexpr uint64_t GiB = 1ULL << 30;

// Ports whose digits contain "500" are drawn again, because classifyServerLine takes a line
// holding both "http" and "500" for an exhausted context. A server that logs its address with port
// 50012 would be judged out of context, while 45010 passes. The loop ends only when a suitable
// port turns up.
int quietPort() {
    for (;;) {
        int p = tolvar::testing::freePort();
        if (std::to_string(p).find("500") == std::string::npos) return p;
    }
}

class GpuLaunch : public ::testing::Test {
protected:
    // vm_stat reports a single free page, 4096 bytes, while the expected context sizes follow the
    // total that sysctl gives. Available memory therefore has no part in the figures these tests
    // expect.
    void SetUp() override {
        dir_ = tolvar::testing::makeTempDir();
        bin_.link("llama-server", FAKE_LLAMA_SERVER_PATH);
        bin_.script("vm_stat", "echo 'Pages free: 1.'");
    }
    void TearDown() override {
        // The App is shut down and destroyed before the directory goes, since its server child was
        // started on files in there. app_ is null when a test stops before building one, hence the
        // check.
        if (app_) app_->shutdown(&rec_);
        app_.reset();
        tolvar::testing::removeTree(dir_);
    }

    App& makeApp(uint64_t memory, std::optional<GpuDevice> metal) {
        bin_.script("sysctl", "echo " + std::to_string(memory));
        Settings settings = Settings::fromEnvironment();
        settings.vulkanLoader = "libtolvar-test-no-vulkan.so.1";
        settings.llamaPort = quietPort();
        settings.gatewayPort = quietPort();
        settings.serverRestart.enabled = false;
        settings.timings.warmupPause = 10ms;
        settings.timings.swapPause = 10ms;
        app_ = std::make_unique<App>(settings, AcceleratorChoice::metal(std::move(metal)));
        app_->board.attach(&rec_);
        return *app_;
    }

    // The stand-in as `llama-server`, each launch appending its --n-gpu-layers to `starts`, with
    // `before` run by the shell first. (The link to the stand-in goes first: the script must not
    // be written through it.)
    void recordLayersTo(const std::string& starts, const std::string& before = "") {
        ::unlink((bin_.path() + "/llama-server").c_str());
        bin_.script("llama-server", "for a in \"$@\"; do [ \"$prev\" = --n-gpu-layers ] && echo \"$a\" >> " + starts +
                                        "; prev=$a; done\n" + before + "\nexec " + std::string(FAKE_LLAMA_SERVER_PATH) +
                                        " \"$@\"");
    }

    // Writes the header for the given quantisation and gives the file `size` bytes. The size is
    // chosen apart from the tensor table, which lets a test make a file shorter than its own table
    // claims. Sizes are decimal bytes, while the log's GB are 2^30 bytes: 4'500'000'000 prints as
    // 4.2 GB.
    std::string model(const std::string& name, const tolvar::testing::Gemma3nQuant& quant, uint64_t size) {
        auto w = tolvar::testing::gemma3nE4B({.quant = quant});
        std::string path = dir_ + "/" + name;
        EXPECT_TRUE(tolvar::testing::writeSparseModel(path, w.header(), size));
        return path;
    }

    std::vector<std::string> launchArgs(const std::string& file) {
        EXPECT_TRUE(tolvar::testing::eventually([&] { return tolvar::testing::pathExists(file); }));
        return nlohmann::json::parse(tolvar::testing::readFile(file)).at("args").get<std::vector<std::string>>();
    }
    static std::string argAfter(const std::vector<std::string>& args, const std::string& option) {
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == option) return args[i + 1];
        }
        return "";
    }
    // "app:runtime" payloads: GPU, layers on it, all layers, the last reply's tokens/s.
    using Place = std::tuple<std::string, int, int, double>;
    std::vector<Place> runtimeEvents() {
        std::vector<Place> out;
        for (const auto& e : rec_.named("app:runtime")) {
            out.emplace_back(e.payload.at("gpu").get<std::string>(), e.payload.at("gpuLayers").get<int>(),
                             e.payload.at("totalLayers").get<int>(), e.payload.at("tokensPerSecond").get<double>());
        }
        return out;
    }
    // The log lines from `first` on, up to the launch line.
    std::vector<std::string> planLines(const std::string& first) {
        std::vector<std::string> out;
        bool in = false;
        for (const auto& l : rec_.logs()) {
            in = in || l == first;
            if (in && l.starts_with("Starting: ")) break;
            if (in) out.push_back(l);
        }
        return out;
    }

#ifdef FAKE_VULKAN_LOADER
    // Linux with the Vulkan GPU that the stand-in loader lists (FAKE_VULKAN_DEVICES).
    App& makeLinuxApp(uint64_t memory, const std::string& devices) {
        bin_.script("sysctl", "echo " + std::to_string(memory));
        devices_.emplace("FAKE_VULKAN_DEVICES", devices);
        Settings settings = Settings::fromEnvironment();
        settings.vulkanLoader = FAKE_VULKAN_LOADER;
        settings.llamaPort = quietPort();
        settings.gatewayPort = quietPort();
        settings.serverRestart.enabled = false;
        app_ = std::make_unique<App>(settings, AcceleratorChoice::vulkan());
        app_->board.attach(&rec_);
        return *app_;
    }
#endif

    // Members are destroyed in reverse order: app_ goes before the recorder it reports to, and the
    // home directory and PATH entries outlast both.
    tolvar::testing::TempHome home_;
    tolvar::testing::PathDir bin_;
    std::optional<ScopedEnv> devices_;
    tolvar::testing::EventRecorder rec_;
    std::string dir_;
    std::unique_ptr<App> app_;
};

TEST_F(GpuLaunch, ModelThatFitsRunsWhollyOnTheGpuAndEveryReplySaysHowFast) {
    const std::string path = model("gemma-3n-E4B-it-Q8_0.gguf", tolvar::testing::kQ8_0, 7'350'000'000ULL);
    App& app = makeApp(16 * GiB, GpuDevice{"Apple M2", 16 * GiB / 3 * 2});
    ScopedEnv args("FAKE_LLAMA_ARGS_FILE", dir_ + "/args.json");
    app.server.setModelPath(path);
    app.server.startLlamaServer();
    ASSERT_TRUE(rec_.waitForLog("Detected server is listening!"));

    auto launched = launchArgs(dir_ + "/args.json");
    EXPECT_EQ(argAfter(launched, "--ctx-size"), "16384");
    EXPECT_EQ(argAfter(launched, "--n-gpu-layers"), "36");
    EXPECT_EQ(planLines("Using context size: 16384"),
              (std::vector<std::string>{
                  "Using context size: 16384",
                  "Detected Apple M2 (Metal)",
                  "offloading 36 of 36 layers: model 4.5 GB + cache 0.2 GB + reserve 1.0 GB of 10.7 GB",
                  "Metal GPU acceleration enabled - offloading 36 layers to Apple M2 (Metal)",
              }));
    EXPECT_TRUE(rec_.waitForLog("[llama] load_tensors: offloaded 36/36 layers to GPU"));
    EXPECT_TRUE(rec_.waitForLog("llama-server put 36 of 36 layers on the GPU (planned: 36)"));
    // The page hears where the model runs: the plan, then the server's own count.
    auto places = runtimeEvents();
    ASSERT_GE(places.size(), 2u);
    EXPECT_EQ(places.front(), (Place{"Apple M2 (Metal)", 36, 36, 0}));
    EXPECT_EQ(places.back(), (Place{"Apple M2 (Metal)", 36, 36, 0}));

    // Replies through the gateway, as the phone's come: one speed line each, from the server's
    // timings (the stand-in's: 2 ms a prompt token, 25 ms a generated one). The gateway forwards
    // once the supervisor has taken the server as listening.
    ASSERT_TRUE(tolvar::testing::eventually([&] { return app.server.listeningPort() != 0; }));
    ASSERT_TRUE(app.gateway.startProxy());
    const std::string url = "http://127.0.0.1:" + std::to_string(app.gateway.port()) + "/" +
                            app.gateway.linkKey().current().key + "/v1/chat/completions";
    auto chat = [&](bool stream) {
        nlohmann::json body = {{"messages", {{{"role", "user"}, {"content", "How fast are you?"}}}},
                               {"stream", stream}};
        auto res = http::fetch({.method = "POST",
                                .url = url,
                                .headers = {{"Content-Type", "application/json"}},
                                .body = body.dump(),
                                .timeout = 30s});
        ASSERT_TRUE(res) << res.error().text();
        EXPECT_EQ(res->status, 200);
    };
    auto speedLines = [&] {
        std::vector<std::string> out;
        for (const auto& l : rec_.logs()) {
            if (l.starts_with("Reply speed: ")) out.push_back(l);
        }
        return out;
    };
    chat(false);
    ASSERT_TRUE(tolvar::testing::eventually([&] { return speedLines().size() == 1; }));
    chat(true);
    ASSERT_TRUE(tolvar::testing::eventually([&] { return speedLines().size() == 2; }));
    auto lines = speedLines();
    // Each reply's generation speed goes to the page as well.
    EXPECT_EQ(std::get<3>(runtimeEvents().back()), 40.0);
    // One line a reply: the server's own timing lines are told by it, not logged beside it.
    for (const auto& l : rec_.logs()) EXPECT_EQ(l.find("print_timing"), std::string::npos) << l;
    // "Hello from the stand-in server." is 8 of the stand-in's tokens; a streamed reply 3. The
    // second prompt reuses the first one's beginning: fewer tokens read.
    EXPECT_TRUE(lines[0].starts_with("Reply speed: 8 tokens at 40.0 tokens/s; prompt ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" tokens at 500.0 tokens/s")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("Reply speed: 3 tokens at 40.0 tokens/s; prompt ")) << lines[1];
}

TEST_F(GpuLaunch, ADroppedModelThatDoesNotFitGetsTheMostLayersThatDo) {
    const std::string small = model("gemma-3n-E4B-it-Q4_K_M.gguf", tolvar::testing::kQ4_K_M, 4'500'000'000ULL);
    const std::string f16 = model("gemma-3n-E4B-it-F16.gguf", tolvar::testing::kF16, 13'749'000'000ULL);
    // Two thirds of 8 GiB is 5.33 GiB. The small model needs 2.8 + 0.1 + 1.0 = 3.9 GB and fits
    // whole. The F16 one gets 20 layers for 4.2 + 1.0 = 5.2 GB; at about 0.2 GB a layer, one more
    // would not fit.
    App& app = makeApp(8 * GiB, GpuDevice{"Apple M1", 8 * GiB / 3 * 2});
    app.server.setModelPath(small);
    app.server.startLlamaServer();
    ASSERT_TRUE(rec_.waitForLog("llama-server put 36 of 36 layers on the GPU (planned: 36)"));
    EXPECT_TRUE(rec_.waitForLog("offloading 36 of 36 layers: model 2.8 GB + cache 0.1 GB + reserve 1.0 GB of 5.3 GB"));

    // Both launches log the same context size, so without clearing, planLines would return the
    // first launch's plan.
    rec_.clear();
    ScopedEnv args("FAKE_LLAMA_ARGS_FILE", dir_ + "/dropped.json");
    app.loadDroppedModel(f16);
    auto launched = launchArgs(dir_ + "/dropped.json");
    EXPECT_EQ(argAfter(launched, "-m"), f16);
    EXPECT_EQ(argAfter(launched, "--ctx-size"), "4096");
    EXPECT_EQ(argAfter(launched, "--n-gpu-layers"), "20");
    // The "Detected" line is not expected again: this App already logged its device with the first
    // plan.
    EXPECT_EQ(planLines("Using context size: 4096"),
              (std::vector<std::string>{
                  "Using context size: 4096",
                  "offloading 20 of 36 layers: model 4.2 GB + cache 0.0 GB + reserve 1.0 GB of 5.3 GB",
                  "Metal GPU acceleration enabled - offloading 20 layers to Apple M1 (Metal)",
              }));
    EXPECT_TRUE(rec_.waitForLog("llama-server put 20 of 36 layers on the GPU (planned: 20)"));
}

TEST_F(GpuLaunch, GpuMemoryThatRunsOutWhileLoadingIsTriedOnceMoreWithFewerLayers) {
    // The stand-in's GPU holds fewer layers than planned: its load fails with the real server's
    // allocation lines. The next launch takes what fits the free memory the server reported, or
    // without that figure half the layers; a second failure is not tried again on the GPU.
    const std::string path = model("gemma-3n-E4B-it-Q4_K_M.gguf", tolvar::testing::kQ4_K_M, 4'500'000'000ULL);
    auto header = tolvar::testing::gemma3nE4B({.quant = tolvar::testing::kQ4_K_M});
    auto needs = [&] {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        auto h = gguf::readHeader(fd, 4'500'000'000ULL);
        ::close(fd);
        return modelserver::needsFromHeader(*h, 4'500'000'000ULL).value();
    }();
    const int fitsFree = modelserver::fitLayers(needs, 16384, 2048ULL << 20).layers;
    ASSERT_GT(fitsFree, 0);
    ASSERT_LE(fitsFree, 20);  // the stand-in's GPU holds it
    ASSERT_NE(fitsFree, 18);  // and it is not the half
    struct Case {
        const char* name;
        const char* freeMiB;  // the server's "MiB free" line; "" for none
        const char* holds;    // the layers the GPU holds
        std::vector<std::string> launches;  // --n-gpu-layers of each launch
        bool serves;
    };
    const Case cases[] = {
        {"the free memory the server reported", "2048", "20", {"36", std::to_string(fitsFree)}, true},
        {"no figure: half", "", "20", {"36", "18"}, true},
        {"half is still too many", "", "10", {"36", "18"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (app_) app_->shutdown(&rec_);
        app_.reset();
        rec_.clear();
        const std::string starts = dir_ + "/starts-" + std::to_string(&c - cases);
        recordLayersTo(starts);
        ScopedEnv free("FAKE_LLAMA_GPU_FREE_MIB", c.freeMiB);
        ScopedEnv holds("FAKE_LLAMA_GPU_HOLDS_LAYERS", c.holds);
        App& app = makeApp(16 * GiB, GpuDevice{"Apple M2", 16 * GiB / 3 * 2});
        app.server.setModelPath(path);
        app.server.startLlamaServer();
        if (c.serves) {
            ASSERT_TRUE(rec_.waitForLog("Detected server is listening!", 60s));
            EXPECT_TRUE(rec_.waitForLog("Starting llama-server again with " + c.launches[1] +
                                        " layers on the GPU: it could not allocate GPU memory for 36"));
            EXPECT_TRUE(rec_.waitForLog("llama-server put " + c.launches[1] + " of 36 layers on the GPU (planned: " +
                                        c.launches[1] + ")"));
            EXPECT_EQ(runtimeEvents().back(), (Place{"Apple M2 (Metal)", std::stoi(c.launches[1]), 36, 0}));
        } else {
            ASSERT_TRUE(tolvar::testing::eventually(
                [&] {
                    auto logs = rec_.logs();
                    return std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
                               return l.starts_with("llama-server exited: ");
                           }) == 2;
                },
                60s));
            std::this_thread::sleep_for(300ms);  // a wrongly planned third launch would show by now
        }
        EXPECT_TRUE(rec_.waitForLog("llama-server could not allocate GPU memory for 36 layers; trying once more with " +
                                    c.launches[1] + (std::string(c.freeMiB).empty() ? " (half of them)"
                                                                                     : " (what fits the memory the GPU had free)")));
        auto launched = tolvar::testing::readFile(starts);
        std::string want;
        for (const auto& l : c.launches) want += l + "\n";
        EXPECT_EQ(launched, want);
        // Nothing here is about the build, and nothing is decided for later starts.
        EXPECT_EQ(app.board.runtime().note, "");
    }
}

TEST_F(GpuLaunch, ADroppedModelWhoseGpuMemoryRunsOutIsTriedOnceMoreWithFewerLayersBeforeTheDropFails) {
    // Only the dropped model's load runs out of GPU memory (the stand-in's GPU holds fewer layers
    // than planned for it); the model that ran before loads whole. The drop takes the
    // supervisor's one launch with fewer layers (half of them: the server gave no free figure)
    // as its own load, and only when that fails too does the model before it come back.
    const std::string first = model("gemma-3n-E4B-it-Q4_K_M.gguf", tolvar::testing::kQ4_K_M, 4'500'000'000ULL);
    const std::string dropped = model("gemma-3n-E4B-it-Q8_0.gguf", tolvar::testing::kQ8_0, 7'350'000'000ULL);
    struct Case {
        const char* name;
        const char* holds;  // the layers the GPU holds for the dropped model
        std::vector<std::string> launches;  // --n-gpu-layers of each launch, the first model's first
        std::vector<std::string> end;       // the drop's log lines after the second launch
        std::string told;                   // what the page hears of the drop, if anything
    };
    const std::string failed = "Dropped model failed to load: gemma-3n-E4B-it-Q8_0.gguf: "
                               "llama_model_load_from_file_impl: failed to load model";
    const Case cases[] = {
        {"the fewer layers fit", "20", {"36", "36", "18"}, {"Dropped model loaded: gemma-3n-E4B-it-Q8_0.gguf"}, ""},
        {"half is still too many", "10", {"36", "36", "18", "36"},
         {failed, "Back to the previous model: gemma-3n-E4B-it-Q4_K_M.gguf"},
         failed + "; back to gemma-3n-E4B-it-Q4_K_M.gguf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (app_) app_->shutdown(&rec_);
        app_.reset();
        rec_.clear();
        const std::string starts = dir_ + "/drop-starts-" + std::to_string(&c - cases);
        recordLayersTo(starts, "case \" $* \" in *\" " + dropped + " \"*) export FAKE_LLAMA_GPU_HOLDS_LAYERS=" + c.holds +
                                   ";; esac");
        App& app = makeApp(16 * GiB, GpuDevice{"Apple M2", 16 * GiB / 3 * 2});
        app.server.setModelPath(first);
        app.server.startLlamaServer();
        ASSERT_TRUE(rec_.waitForLog("Detected server is listening!"));
        ASSERT_TRUE(tolvar::testing::eventually([&] { return app.server.listeningPort() != 0; }));
        ASSERT_TRUE(app.gateway.startProxy());

        rec_.clear();
        app.loadDroppedModel(dropped);
        std::vector<std::string> want = {
            "Loading dropped model: " + dropped,
            "llama-server could not allocate GPU memory for 36 layers; trying once more with 18 (half of them)",
            "Starting llama-server again with 18 layers on the GPU: it could not allocate GPU memory for 36"};
        want.insert(want.end(), c.end.begin(), c.end.end());
        const auto logs = rec_.logs();
        auto at = logs.begin();
        for (const auto& line : want) {
            at = std::find(at, logs.end(), line);
            ASSERT_NE(at, logs.end()) << "not in order: " << line << "; last log: " << app.GetLatestLog();
        }
        // The drop ends once: it did not fail first and load later, nor the other way round.
        EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                                [](const std::string& l) {
                                    return l.starts_with("Dropped model loaded: ") ||
                                           l.starts_with("Dropped model failed to load: ");
                                }),
                  1);
        std::vector<std::string> told;
        for (const auto& e : rec_.named("llama:status")) {
            if (e.payload.value("message", "").starts_with("Dropped model ")) told.push_back(e.payload["message"]);
        }
        EXPECT_EQ(told, c.told.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.told});
        EXPECT_EQ(tolvar::testing::readFile(starts), [&] {
            std::string want;
            for (const auto& l : c.launches) want += l + "\n";
            return want;
        }());
        EXPECT_EQ(app.server.modelPath(), c.launches.size() == 3 ? dropped : first);
        EXPECT_NE(app.server.listeningPort(), 0);
    }
}

TEST_F(GpuLaunch, WithoutMetalsFiguresOrAUsableHeaderThePlanStaysSafe) {
    struct Case {
        const char* name;
        std::optional<GpuDevice> metal;
        bool lyingHeader;
        const char* layers;
        std::vector<std::string> lines;  // after "Using context size: 16384"
    };
    // A working-set figure of 0 leads to the same 10.7 GB as the real figure, and so to the same
    // plan. In the last case no layer count can be trusted: the file's 4.2 GB plus 1.0 GB reserve
    // fit, and 999 asks for every layer there is.
    const Case cases[] = {
        {"Metal gives no working-set figure: 2/3 of the memory",
         GpuDevice{"Apple M2", 0},
         false,
         "36",
         {"Detected Apple M2 (Metal)", "Metal gives no working-set limit; taking 2/3 of the memory: 10.7 GB",
          "offloading 36 of 36 layers: model 4.5 GB + cache 0.2 GB + reserve 1.0 GB of 10.7 GB",
          "Metal GPU acceleration enabled - offloading 36 layers to Apple M2 (Metal)"}},
        {"no Metal device: the CPU",
         std::nullopt,
         false,
         "0",
         {"No Metal GPU found: the model runs on the CPU",
          "No GPU offload: no Metal device answered; the model runs on the CPU"}},
        {"a header whose tensors lie past the end: the whole file, all or nothing",
         GpuDevice{"Apple M2", 16 * GiB / 3 * 2},
         true,
         "999",
         {"Detected Apple M2 (Metal)",
          "Cannot read the model's GGUF header (tensor blk.11.ffn_up.weight lies past the end of the "
          "file); counting the whole file as GPU memory",
          "offloading all layers: model 4.2 GB + cache 0.0 GB + reserve 1.0 GB of 10.7 GB",
          "Metal GPU acceleration enabled - offloading 999 layers to Apple M2 (Metal)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old server is stopped before its model file is written anew under the same name. The
        // log is cleared after the shutdown, so that lines from stopping do not reach the next
        // case.
        if (app_) app_->shutdown(&rec_);
        app_.reset();
        rec_.clear();
        // The lying file claims the Q8_0 tensor table but holds only 4.5 GB.
        const uint64_t size = c.lyingHeader ? 4'500'000'000ULL : 7'350'000'000ULL;
        const std::string path = model("m.gguf", tolvar::testing::kQ8_0, size);
        App& app = makeApp(16 * GiB, c.metal);
        // The case's index, taken from its address, gives each launch its own file. This works
        // only while `c` is a reference into the array.
        const std::string argsFile = dir_ + "/args-" + std::to_string(&c - cases) + ".json";
        ScopedEnv args("FAKE_LLAMA_ARGS_FILE", argsFile);
        app.server.setModelPath(path);
        app.server.startLlamaServer();
        auto launched = launchArgs(argsFile);
        EXPECT_EQ(argAfter(launched, "--n-gpu-layers"), c.layers);
        std::vector<std::string> want = {"Using context size: 16384"};
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(planLines("Using context size: 16384"), want);
    }
}

#ifdef FAKE_VULKAN_LOADER
TEST_F(GpuLaunch, OnLinuxAServerOfTheUsersOwnGetsTheLayersTheVulkanGpuHolds) {
    struct Case {
        const char* name;
        uint64_t memory;
        std::string devices;
        std::string file;
        tolvar::testing::Gemma3nQuant quant;
        uint64_t size;
        std::vector<std::string> plan;
        const char* layers;
    };
    // In the second case the whole model would take 2.8 GB, as in the Metal test with the same
    // file: with 0.2 and 1.0 that comes to about 4.0 GB, the entire GPU. The expected plan leaves
    // one layer out and uses 3.6 GB.
    const Case cases[] = {
        {"a 16 GB discrete GPU holds it all", 32 * GiB, "discrete,1.3,17179869184,AMD Radeon RX 6800 XT",
         "gemma-3n-E4B-it-Q8_0.gguf", tolvar::testing::kQ8_0, 7'350'000'000ULL,
         {"Using context size: 32768",
          "offloading 36 of 36 layers: model 4.5 GB + cache 0.3 GB + reserve 1.0 GB of 16.0 GB",
          "GPU acceleration enabled - offloading 36 layers to AMD Radeon RX 6800 XT (Vulkan)"},
         "36"},
        {"a 4 GB GPU holds part of it", 16 * GiB, "discrete,1.2,4294967296,NVIDIA GeForce GTX 1650",
         "gemma-3n-E4B-it-Q4_K_M.gguf", tolvar::testing::kQ4_K_M, 4'500'000'000ULL,
         {"Using context size: 16384",
          "offloading 35 of 36 layers: model 2.4 GB + cache 0.2 GB + reserve 1.0 GB of 4.0 GB",
          "GPU acceleration enabled - offloading 35 layers to NVIDIA GeForce GTX 1650 (Vulkan)"},
         "35"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = model(c.file, c.quant, c.size);
        App& app = makeLinuxApp(c.memory, c.devices);
        ScopedEnv args("FAKE_LLAMA_ARGS_FILE", dir_ + "/args.json");
        app.server.setModelPath(path);
        app.server.startLlamaServer();
        ASSERT_TRUE(rec_.waitForLog("Detected server is listening!"));

        auto launched = launchArgs(dir_ + "/args.json");
        EXPECT_EQ(argAfter(launched, "--n-gpu-layers"), c.layers);
        EXPECT_EQ(planLines(c.plan.front()), c.plan);
        // The name is what follows the last comma, so a device name in the table must not hold a
        // comma.
        std::string device = c.devices.substr(c.devices.rfind(',') + 1);
        EXPECT_TRUE(rec_.waitForLog("llama-server put " + std::string(c.layers) + " of 36 layers on the GPU (planned: " +
                                    c.layers + ")"));
        auto logs = rec_.logs();
        // This line is looked for in the whole log because it is not part of the expected plan.
        // Only its beginning is compared, as more details follow the comma.
        EXPECT_NE(std::find_if(logs.begin(), logs.end(),
                               [&](const std::string& l) { return l.starts_with("Detected " + device + " (Vulkan), "); }),
                  logs.end());
        for (const auto& l : logs) {
            EXPECT_EQ(l.find("Metal"), std::string::npos) << l;
            EXPECT_EQ(l.find("Apple"), std::string::npos) << l;
        }
        app_->shutdown(&rec_);
        app_.reset();
        rec_.clear();
        devices_.reset();
        // Each case uses the same argument file, and launchArgs waits only for it to exist, so a
        // leftover would be read as the next launch's.
        std::remove((dir_ + "/args.json").c_str());
    }
}
#endif

}  // namespace

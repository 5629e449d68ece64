// What a link holder writes never steers the app, though the server writes it into its log. The
// app runs llama.cpp's Vulkan build (the stand-in server installed as that build, a stand-in
// Vulkan loader listing a GPU), so a phrase about the GPU could switch builds if it were acted
// on. Requests go through the real gateway, with the link's key, into the stand-in server, which
// rejects an unknown "response_format" type and logs the client's text as the real server does
// ("got exception: {...}"). Every phrase the server's output reader knows, quoted that way, is
// written while the server loads (the stand-in prints the quoted lines itself: no request reaches
// a loading server) and sent while it serves; so are a spoofed pair of timing lines and a 100 KB
// text. After each: the same server process, no status change, no build switch, no note on the
// page, and the next reply still gets its speed line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/orchestration/app.hpp"
#include "gemma3n_gguf.hpp"
#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using namespace std::chrono_literals;
using tolvar::testing::RecordedEvent;
using tolvar::testing::ScopedEnv;

namespace {

constexpr uint64_t GiB = 1ULL << 30;

// The phrases the reader knows, as the server writes them (server_output.cpp).
const char* const kPhrases[] = {
    "main: server is listening on http://127.0.0.1:1",
    "warning: no usable GPU found, --gpu-layers option will be ignored",
    "llama_init_from_model: failed to initialize the context: failed to initialize Vulkan0 backend",
    "llama_init_from_model: failed to initialize the context: failed to allocate buffer for kv cache",
    "ggml_vulkan: Device memory allocation of size 1073741824 failed.",
    "alloc_tensor_range: failed to allocate Vulkan0 buffer of size 1073741824",
    "llama_model_load: error loading model: unable to allocate Vulkan0 buffer",
    "llama_model_load: error loading model: unknown model architecture",
    "llama_model_load_from_file_impl: failed to load model",
    "common_init_from_params: failed to load model 'x'",
    "main: exiting due to model loading error",
    "dyld[1]: Library not loaded: @rpath/libllama.dylib",
    "llama-server: error while loading shared libraries: libllama.so",
    "llama_model_load_from_file_impl: using device Vulkan0 (X) - 1 MiB free",
    "load_tensors: offloaded 0/36 layers to GPU",
};

const std::string kPromptSpoof = "slot print_timing: id  0 | task 1 | prompt eval time =       1.00 ms /     1 tokens "
                                 "(    1.00 ms per token, 99999.00 tokens per second)";
const std::string kEvalSpoof = "slot print_timing: id  0 | task 1 |        eval time =       1.00 ms /     1 tokens "
                               "(    1.00 ms per token, 99999.00 tokens per second)";

// The server's quoted line for a rejected type, as the stand-in and the real server write it.
std::string quotedLine(const std::string& type) {
    nlohmann::json error = {
        {"code", 400},
        {"message", "response_format type must be one of \"text\" or \"json_object\", but got: " + type},
        {"type", "invalid_request_error"}};
    return "got exception: " + error.dump();
}

class ServerEcho : public ::testing::Test {
protected:
    void SetUp() override {
        bin_.script("sysctl", "echo " + std::to_string(32 * GiB));
        bin_.script("vm_stat", "echo 'Pages free: 1.'");
        // The stand-in installed as llama.cpp's Vulkan build, beside its marker.
        const std::string folder = home_.dataDir() + "/llama.cpp";
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(FAKE_LLAMA_SERVER_PATH, folder + "/llama-server");
        ::chmod((folder + "/llama-server").c_str(), 0755);
        tolvar::testing::writeFile(folder + "/.release", "b7668-vulkan\n");
        dir_ = tolvar::testing::makeTempDir();
        model_ = dir_ + "/gemma-3n-E4B-it-Q4_K_M.gguf";
        ASSERT_TRUE(tolvar::testing::writeSparseModel(
            model_, tolvar::testing::gemma3nE4B({.quant = tolvar::testing::kQ4_K_M}).header(), 4'500'000'000ULL));
    }
    void TearDown() override {
        if (app_) app_->shutdown(&rec_);
        app_.reset();
        tolvar::testing::removeTree(dir_);
    }

    void start() {
        Settings settings = Settings::fromEnvironment();
        settings.vulkanLoader = FAKE_VULKAN_LOADER;
        settings.llamaPort = tolvar::testing::freePort();
        settings.gatewayPort = tolvar::testing::freePort();
        settings.serverRestart.enabled = false;
        // A build switch would fetch the CPU build from here: nothing answers, and the log says so.
        settings.releasesBaseURL = "http://127.0.0.1:9";
        app_ = std::make_unique<App>(settings, AcceleratorChoice::vulkan());
        app_->board.attach(&rec_);
        ASSERT_EQ(app_->accelerator.buildAtStart(), LlamaBuild::Vulkan);
        app_->server.setModelPath(model_);
        app_->server.startLlamaServer();
        ASSERT_TRUE(rec_.waitFor(
            [](const RecordedEvent& e) { return e.name == "llama:status" && e.payload["status"] == "running"; }, 60s));
        ASSERT_TRUE(app_->gateway.startProxy());
        url_ = "http://127.0.0.1:" + std::to_string(app_->gateway.port()) + "/" + app_->gateway.linkKey().current().key +
               "/v1/chat/completions";
    }

    int chat(const std::optional<std::string>& responseType) {
        nlohmann::json body = {{"messages", {{{"role", "user"}, {"content", "Hello"}}}}};
        if (responseType) body["response_format"] = {{"type", *responseType}};
        auto res = http::fetch({.method = "POST",
                                .url = url_,
                                .headers = {{"Content-Type", "application/json"}},
                                .body = body.dump(),
                                .timeout = 30s});
        EXPECT_TRUE(res) << res.error().text();
        return res ? static_cast<int>(res->status) : 0;
    }

    int countLogPrefix(const std::string& prefix) {
        int n = 0;
        for (const auto& l : rec_.logs()) n += l.starts_with(prefix);
        return n;
    }
    std::size_t llamaEvents() { return rec_.named("llama:status").size(); }

    tolvar::testing::TempHome home_;
    tolvar::testing::PathDir bin_;
    ScopedEnv devices_{"FAKE_VULKAN_DEVICES", "discrete,1.3,17179869184,AMD Radeon RX 6800 XT"};
    tolvar::testing::EventRecorder rec_;
    std::string dir_;
    std::string model_;
    std::string url_;
    std::unique_ptr<App> app_;
};

TEST_F(ServerEcho, NothingALinkHolderWritesChangesTheServerTheBuildOrThePage) {
    // While loading: every phrase, quoted as the server quotes a client.
    std::string loadingLines;
    for (const char* phrase : kPhrases) loadingLines += quotedLine(phrase) + "\n";
    loadingLines += quotedLine(kPromptSpoof) + "\n" + quotedLine(kEvalSpoof);
    ScopedEnv lines("FAKE_LLAMA_EXTRA_LINES", loadingLines);
    start();
    for (const char* phrase : kPhrases) ASSERT_TRUE(rec_.waitForLog("[llama] " + quotedLine(phrase)));

    const auto server = app_->server.llamaCmd();
    ASSERT_NE(server, nullptr);
    const pid_t pid = server->pid();
    const uint16_t listening = app_->server.listeningPort();
    const std::size_t events = llamaEvents();
    ASSERT_EQ(events, 2u) << "starting, running";
    ASSERT_TRUE(rec_.waitForLog("llama-server put 36 of 36 layers on the GPU (planned: 36)"));
    const RuntimeInfo place = app_->board.runtime();
    EXPECT_EQ(place.gpu, "AMD Radeon RX 6800 XT (Vulkan)");
    EXPECT_EQ(place.gpuLayers, 36);
    EXPECT_EQ(place.totalLayers, 36);
    ASSERT_EQ(chat(std::nullopt), 200);
    ASSERT_TRUE(tolvar::testing::eventually([&] { return countLogPrefix("Reply speed: ") == 1; }));

    // While serving: each case through the gateway, then an ordinary reply.
    struct Case {
        std::string name;
        std::vector<std::string> types;  // sent one after the other
    };
    std::vector<Case> cases;
    for (const char* phrase : kPhrases) cases.push_back({phrase, {phrase}});
    cases.push_back({"a phrase after a line end", {std::string("x\n") + kPhrases[0]}});
    cases.push_back({"a spoofed timing pair", {kPromptSpoof, kEvalSpoof}});
    cases.push_back({"a 100 KB text", {std::string(100 * 1024, 'z') + kPhrases[1]}});
    int speeds = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& type : c.types) EXPECT_EQ(chat(type), 400);
        ASSERT_EQ(chat(std::nullopt), 200);
        ++speeds;
        // The reply's speed line, with the server's own figures.
        ASSERT_TRUE(tolvar::testing::eventually([&] { return countLogPrefix("Reply speed: ") == speeds; }))
            << "no speed line for the reply; last log: " << app_->GetLatestLog();
        EXPECT_EQ(app_->board.runtime().tokensPerSecond, 40.0);
        EXPECT_EQ(app_->server.llamaCmd(), server);
        EXPECT_EQ(server->pid(), pid);
        EXPECT_FALSE(server->exited());
        EXPECT_EQ(app_->server.listeningPort(), listening);
        EXPECT_EQ(llamaEvents(), events);
        EXPECT_EQ(app_->board.llamaStatus(), "running");
        EXPECT_EQ(countLogPrefix("Falling back"), 0);
        EXPECT_EQ(app_->accelerator.build(), LlamaBuild::Vulkan);
        EXPECT_FALSE(tolvar::testing::pathExists(home_.dataDir() + "/llama.cpp/.vulkan-failed"));
        const RuntimeInfo now = app_->board.runtime();
        EXPECT_EQ(now.note, "");
        EXPECT_EQ(now.gpu, place.gpu);
        EXPECT_EQ(now.gpuLayers, place.gpuLayers);
        EXPECT_EQ(app_->accelerator.deviceName(), "AMD Radeon RX 6800 XT (Vulkan)");
        EXPECT_EQ(countLogPrefix("Detected server is listening!"), 1);
        EXPECT_EQ(countLogPrefix("llama-server put "), 1);
    }
    // The long text was logged in part, with its length, and the reading went on.
    EXPECT_EQ(countLogPrefix("[llama] got exception: {\"code\":400,\"message\":\"response_format type must be one of "
                             "\\\"text\\\" or \\\"json_object\\\", but got: zzz"),
              1);
    bool cut = false;
    for (const auto& l : rec_.logs()) cut = cut || (l.find(" [cut: a line of ") != std::string::npos && l.size() < 2048);
    EXPECT_TRUE(cut);
}

}  // namespace

// The Linux GPU probe: the real probe program on this machine's real Vulkan loader (Mesa's
// lavapipe, a CPU-type device: no GPU), without a loader, and on a stand-in loader that lists
// chosen devices or fails the way broken drivers do; then the decision from devices to the
// llama.cpp build, the layers and the log line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/modelserver/accelerator.hpp"
#include "app/modelserver/gguf_header.hpp"
#include "app/modelserver/gpu_fit.hpp"
#include "app/modelserver/host_probe.hpp"
#include "app/modelserver/vulkan_gpu.hpp"
#include "app/provisioning/release_assets.hpp"
#include "gemma3n_gguf.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using modelserver::VulkanDevice;
using modelserver::VulkanType;
using testing::EventRecorder;
using testing::ScopedEnv;

constexpr uint64_t GiB = 1ULL << 30;
const std::string kNoLoader = "libtolvar-test-no-vulkan.so.1";

std::string probeProgram() { return besideExecutable("tolvar-gpu-probe"); }

TEST(VulkanProbe, ThisMachinesLoaderWithOnlyLavapipeMeansNoGpu) {
    auto probe = modelserver::runVulkanProbe(probeProgram(), "libvulkan.so.1", 20s);
    ASSERT_EQ(probe.failure, "") << "the Vulkan loader or Mesa's drivers are missing: scripts/setup installs them";
    ASSERT_FALSE(probe.devices.empty()) << "no Vulkan device at all: Mesa's lavapipe is missing (mesa-vulkan-drivers)";
    bool lavapipe = false;
    for (const auto& d : probe.devices) {
        if (d.type != VulkanType::Cpu) GTEST_SKIP() << "this machine has a real Vulkan device: " << d.name;
        lavapipe = lavapipe || d.name.starts_with("llvmpipe");
        EXPECT_GE(d.apiMajor, 1u);
        EXPECT_GT(d.memoryBytes, 0u);
    }
    EXPECT_TRUE(lavapipe);
    EXPECT_EQ(modelserver::pickVulkanGpu(probe.devices, 16 * GiB), std::nullopt);

    StatusBoard board;
    EventRecorder rec;
    board.attach(&rec);
    HostProbe host({.program = probeProgram(), .limit = 20s});
    // A Metal answer beside the choice of Vulkan is never taken.
    AcceleratorChoice vulkan = AcceleratorChoice::vulkan();
    vulkan.metalAnswer = [] { return std::optional<GpuDevice>(GpuDevice{"Apple M2", 1ULL << 34}); };
    Accelerator accelerator(std::move(vulkan), host, board);
    EXPECT_EQ(accelerator.device(), std::nullopt);
    EXPECT_EQ(accelerator.build(), LlamaBuild::Standard);
    EXPECT_EQ(accelerator.deviceName(), "") << "no GPU, Metal's or any other";
    EXPECT_EQ(rec.logs(), std::vector<std::string>{"No GPU offload: no Vulkan GPU found"});
}

// Through the accelerator: what it answers and logs for each loader.
TEST(VulkanProbe, LoadersThatFailOrHangOrListDevices) {
    struct Case {
        const char* name;
        std::string loader;
        const char* mode;
        const char* devices;
        bool cpuOnly;
        std::optional<std::string> gpu;  // name (Vulkan)
        std::vector<std::string> logs;   // a line ending in '*' is a prefix
    };
    const std::string fake = FAKE_VULKAN_LOADER;
    const Case cases[] = {
        {"no loader", kNoLoader, "", "", false, std::nullopt, {"No GPU offload: no Vulkan GPU found"}},
        {"hangs creating the instance", fake, "hang", "discrete,1.3,17179869184,X", false, std::nullopt,
         {"Vulkan probe: the GPU probe did not answer within 700 ms", "No GPU offload: no Vulkan GPU found"}},
        {"crashes creating the instance", fake, "crash", "discrete,1.3,17179869184,X", false, std::nullopt,
         // (a signal; in a sanitizer build, the sanitizer's exit status)
         {"Vulkan probe: the GPU probe ended with *", "No GPU offload: no Vulkan GPU found"}},
        {"no instance", fake, "no-instance", "discrete,1.3,17179869184,X", false, std::nullopt,
         {"Vulkan probe: vkCreateInstance failed (VkResult -9)", "No GPU offload: no Vulkan GPU found"}},
        {"no device", fake, "", "", false, std::nullopt, {"No GPU offload: no Vulkan GPU found"}},
        {"a discrete GPU beside lavapipe", fake, "",
         "cpu,1.3,2147483648,llvmpipe (LLVM 15.0.6, 256 bits);discrete,1.3,17179869184,AMD Radeon RX 6800 XT", false,
         "AMD Radeon RX 6800 XT (Vulkan)", {"Detected AMD Radeon RX 6800 XT (Vulkan), 16.0 GB"}},
        {"the CPU build forced", fake, "", "discrete,1.3,17179869184,AMD Radeon RX 6800 XT", true, std::nullopt,
         {"No GPU offload: the CPU build is forced (TOLVAR_CPU_BUILD)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv mode("FAKE_VULKAN_MODE", c.mode);
        ScopedEnv devices("FAKE_VULKAN_DEVICES", c.devices);
        StatusBoard board;
        EventRecorder rec;
        board.attach(&rec);
        // Only the hanging probe waits for its limit; the others get one that a loaded machine (a
        // sanitizer writing its crash report) never reaches.
        const auto limit = std::string_view(c.mode) == "hang" ? 700ms : 60s;
        HostProbe host({.program = probeProgram(), .loader = c.loader, .limit = limit});
        Accelerator accelerator(c.cpuOnly ? AcceleratorChoice::cpu() : AcceleratorChoice::vulkan(), host, board);
        // Asked from several threads at once, it is asked once and logged once.
        std::vector<std::thread> askers;
        for (int i = 0; i < 3; ++i) askers.emplace_back([&] { (void)accelerator.device(); });
        for (auto& t : askers) t.join();
        EXPECT_EQ(accelerator.device().has_value(), c.gpu.has_value());
        EXPECT_EQ(accelerator.build() == LlamaBuild::Vulkan, c.gpu.has_value());
        if (c.gpu) {
            EXPECT_EQ(accelerator.deviceName(), *c.gpu);
        }
        auto logs = rec.logs();
        ASSERT_EQ(logs.size(), c.logs.size()) << ::testing::PrintToString(logs);
        for (std::size_t i = 0; i < logs.size(); ++i) {
            const std::string& want = c.logs[i];
            if (want.ends_with("*")) {
                EXPECT_TRUE(logs[i].starts_with(want.substr(0, want.size() - 1))) << logs[i];
            } else {
                EXPECT_EQ(logs[i], want);
            }
        }
    }
}

// A quit while a broken driver hangs the probe: shutdown ends the probe at once, not at its limit.
TEST(VulkanProbe, ShutdownEndsAProbeThatHangs) {
    ScopedEnv mode("FAKE_VULKAN_MODE", "hang");
    StatusBoard board;
    EventRecorder rec;
    board.attach(&rec);
    HostProbe host({.program = probeProgram(), .loader = FAKE_VULKAN_LOADER, .limit = 90s});
    Accelerator accelerator(AcceleratorChoice::vulkan(), host, board);
    std::atomic<bool> answered{false};
    std::thread asker([&] {
        EXPECT_EQ(accelerator.device(), std::nullopt);
        answered = true;
    });
    std::this_thread::sleep_for(200ms);  // the probe is running, stuck in the instance (or about to)
    host.shutdown();
    EXPECT_TRUE(testing::eventually([&] { return answered.load(); }, 60s)) << "the probe ran on to its limit";
    asker.join();
    EXPECT_EQ(rec.logs(), (std::vector<std::string>{"Vulkan probe: the GPU probe was stopped: the app is quitting",
                                                    "No GPU offload: no Vulkan GPU found"}));
}

TEST(VulkanProbe, AFallbackGivesUpTheVulkanBuildOnce) {
    ScopedEnv devices("FAKE_VULKAN_DEVICES", "integrated,1.2,8589934592,Intel(R) UHD Graphics 770");
    StatusBoard board;
    HostProbe host({.program = probeProgram(), .loader = FAKE_VULKAN_LOADER});
    Accelerator accelerator(AcceleratorChoice::vulkan(), host, board);
    EXPECT_EQ(accelerator.build(), LlamaBuild::Vulkan);
    EXPECT_TRUE(accelerator.takeOver("llama-server reports no usable GPU"));
    EXPECT_FALSE(accelerator.takeOver("llama-server reports no usable GPU"));
    EXPECT_EQ(accelerator.build(), LlamaBuild::Standard);
    EXPECT_TRUE(accelerator.device().has_value()) << "the GPU is still there; only the build changed";
}

// Which of the server's words make the CPU build take over, and when: only our Vulkan build's
// words about its GPU. A model that fails to load fails on any build, and GPU memory that ran
// out is the supervisor's to retry with fewer layers.
TEST(VulkanDecision, OnlyTheVulkanBuildsWordsAboutItsGpuBringTheCpuBuild) {
    using modelserver::LineMeaning;
    struct Row {
        LineMeaning meaning;
        bool vulkanBuild;
        CpuTakeover when;
        std::string reason;
    };
    const Row rows[] = {
        {LineMeaning::NoUsableGpu, true, CpuTakeover::Now, "llama-server reports no usable GPU"},
        {LineMeaning::GpuBackendFailed, true, CpuTakeover::AtExit, "llama-server's Vulkan backend did not start"},
        {LineMeaning::NoUsableGpu, false, CpuTakeover::Never, ""},
        {LineMeaning::GpuBackendFailed, false, CpuTakeover::Never, ""},
        {LineMeaning::LoadFailed, true, CpuTakeover::Never, ""},
        {LineMeaning::ContextMemoryFailed, true, CpuTakeover::Never, ""},
        {LineMeaning::GpuMemoryFailed, true, CpuTakeover::Never, ""},
        {LineMeaning::PortTaken, true, CpuTakeover::Never, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(r.meaning) << (r.vulkanBuild ? " (Vulkan build)" : ""));
        const CpuTakeoverVerdict verdict = Accelerator::onServerSaid(r.vulkanBuild, r.meaning);
        EXPECT_EQ(verdict.when, r.when);
        EXPECT_EQ(verdict.reason, r.reason);
    }
}

TEST(VulkanProbe, ProbeLinesThatDoNotParseGiveNoDevices) {
    const char* bad[] = {
        "device discrete 1.3 notanumber AMD\n",
        "device discrete 1.3 17179869184\n",  // no name
        "device gpu 1.3 17179869184 AMD\n",
        "device discrete 1.3.0.0 17179869184 AMD\n",
        "device discrete 99999.3.0 17179869184 AMD\n",
        "device discrete 1.3.0 -5 AMD\n",
        "device discrete 1.3.0 184467440737095516160 AMD\n",
        "hello\n",
        "error cannot load libvulkan.so.1: gone\n",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(modelserver::parseProbeOutput(text));
    }
    auto ok = modelserver::parseProbeOutput("device virtual 1.2.7 0 A  name  with blanks\n\n");
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_EQ((*ok)[0].name, "A  name  with blanks");
    EXPECT_EQ((*ok)[0].type, VulkanType::Virtual);
}

// Devices -> the build downloaded, the layers of Gemma 3n E4B Q4_K_M at a 32768-token context,
// and the log line.
TEST(VulkanDecision, DevicesGiveTheBuildTheLayersAndTheLine) {
    const std::string dir = testing::makeTempDir();
    const std::string model = dir + "/gemma-3n-E4B-it-Q4_K_M.gguf";
    const uint64_t size = 4'500'000'000ULL;
    auto w = testing::gemma3nE4B({.quant = testing::kQ4_K_M});
    ASSERT_TRUE(testing::writeSparseModel(model, w.header(), size));
    int fd = ::open(model.c_str(), O_RDONLY | O_CLOEXEC);
    auto header = gguf::readHeader(fd, size);
    ::close(fd);
    ASSERT_TRUE(header);
    auto needs = modelserver::needsFromHeader(*header, size);
    ASSERT_TRUE(needs);
    testing::removeTree(dir);

    auto dev = [](VulkanType t, uint32_t minor, uint64_t mem, std::string name) {
        return VulkanDevice{.type = t, .apiMajor = 1, .apiMinor = minor, .memoryBytes = mem, .name = std::move(name)};
    };
    const std::string cpuAsset = "llama-b7668-bin-ubuntu-x64.tar.gz";
    const std::string vulkanAsset = "llama-b7668-bin-ubuntu-vulkan-x64.tar.gz";
    const std::string none = "No GPU offload: no Vulkan GPU found";
    struct Row {
        const char* name;
        std::vector<VulkanDevice> devices;
        uint64_t ram;
        std::string asset;
        int layers;
        std::string line;
    };
    const Row rows[] = {
        {"nothing", {}, 16 * GiB, cpuAsset, 0, none},
        {"lavapipe only", {dev(VulkanType::Cpu, 3, 2 * GiB, "llvmpipe (LLVM 15.0.6, 256 bits)")}, 16 * GiB, cpuAsset, 0, none},
        {"a device of type other", {dev(VulkanType::Other, 3, 16 * GiB, "Mystery")}, 16 * GiB, cpuAsset, 0, none},
        {"a discrete GPU of Vulkan 1.1", {dev(VulkanType::Discrete, 1, 16 * GiB, "Old GPU")}, 16 * GiB, cpuAsset, 0, none},
        {"a discrete 16 GB GPU", {dev(VulkanType::Discrete, 3, 16 * GiB, "AMD Radeon RX 6800 XT")}, 16 * GiB,
         vulkanAsset, 36, "Detected AMD Radeon RX 6800 XT (Vulkan), 16.0 GB"},
        {"a 4 GB GPU holds part of the model",
         {dev(VulkanType::Discrete, 2, 4 * GiB, "NVIDIA GeForce GTX 1650"),
          dev(VulkanType::Integrated, 3, 16 * GiB, "Intel(R) UHD Graphics 630")},
         32 * GiB, vulkanAsset, 35, "Detected NVIDIA GeForce GTX 1650 (Vulkan), 4.0 GB"},
        {"the larger of two discrete GPUs",
         {dev(VulkanType::Discrete, 3, 8 * GiB, "Small"), dev(VulkanType::Discrete, 3, 12 * GiB, "Large")}, 32 * GiB,
         vulkanAsset, 36, "Detected Large (Vulkan), 12.0 GB"},
        {"an integrated GPU's heap, never more than the memory",
         {dev(VulkanType::Integrated, 3, 64 * GiB, "AMD Radeon Graphics (RADV REMBRANDT)")}, 16 * GiB, vulkanAsset, 36,
         "Detected AMD Radeon Graphics (RADV REMBRANDT) (Vulkan), 16.0 GB"},
        {"a virtual GPU", {dev(VulkanType::Virtual, 2, 2 * GiB, "Virtio-GPU Venus")}, 8 * GiB, vulkanAsset, 14,
         "Detected Virtio-GPU Venus (Vulkan), 2.0 GB"},
        {"absurd memory gets the model's layers, no more",
         {dev(VulkanType::Discrete, 3, UINT64_MAX, "Liar")}, 16 * GiB, vulkanAsset, 36,
         "Detected Liar (Vulkan), 17179869184.0 GB"},
    };
    Settings settings;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto gpu = modelserver::pickVulkanGpu(r.devices, r.ram);
        auto build = gpu ? LlamaBuild::Vulkan : LlamaBuild::Standard;
        EXPECT_EQ(llamaAsset(Platform::LinuxX64, settings, build).assetName, r.asset);
        int layers = gpu ? modelserver::fitLayers(*needs, 32768, gpu->workingSetLimit).layers : 0;
        EXPECT_EQ(layers, r.layers);
        EXPECT_EQ(modelserver::detectionLine(gpu), r.line);
    }
}

}  // namespace
}  // namespace tolvar

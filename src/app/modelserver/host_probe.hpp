#pragma once
// Host capability probing: memory from the system's tools, the GPU answer, the context size.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "app/modelserver/metal_device.hpp"
#include "support/line_reader.hpp"

namespace tolvar {

class StatusBoard;

struct RamInfo {
    uint64_t total = 0;      // bytes; 0 when it could not be read
    uint64_t available = 0;  // bytes: free plus inactive pages
};

// How a Linux machine's GPU is asked for (modelserver/vulkan_gpu.hpp).
struct GpuProbeOptions {
    std::string program;                   // tolvar-gpu-probe; empty: the one beside the executable
    std::string loader = "libvulkan.so.1";  // the Vulkan loader it opens
    std::chrono::milliseconds limit{10'000};
    bool cpuOnly = false;  // no GPU at all: the probe is not run and the CPU build is used
};

class HostProbe {
public:
    explicit HostProbe(StatusBoard& board, GpuProbeOptions gpu = {});

    // Run child processes; thread-safe, no lock. Never call them on an event-loop thread.
    RamInfo getDarwinRAMInfo();
    int chooseCtxSize();
    bool hasNvidiaGPU();

    // The Metal probe's answer on a Mac; false elsewhere. Thread-safe.
    bool hasMetalGPU();
    std::string gpuName() const;
    bool gpuChecked() const;

    // Whether the launch is planned as on a Mac: by the GPU fit, from the Metal probe's answer.
    // True in the Apple build, and where a test simulates a Mac.
    bool macLike() const;
    // The Metal probe's answer, asked once per process (the first call logs it): the device with
    // its working-set limit, or none. Thread-safe; never call it on an event loop.
    std::optional<GpuDevice> metalDevice();
    // Tests on Linux: plan as on a Mac whose Metal probe answers `answer`. Call before the first
    // start.
    void simulateMac(std::optional<GpuDevice> answer);
    // Tests of the other platforms' launch, on a Mac too: no Metal probe; the GPU is Vulkan's.
    void simulateElsewhere();

    // Elsewhere than on a Mac: the Vulkan GPU that llama.cpp's Vulkan build would use, asked
    // once per process through the probe program (the first call logs "Detected NAME (Vulkan),
    // 16.0 GB" or "No GPU offload: no Vulkan GPU found"). Its limit is the GPU's memory. None
    // when the CPU build is forced. Thread-safe; blocks up to the probe's time limit, so never
    // call it on an event loop.
    std::optional<GpuDevice> vulkanDevice();
    // Whether llama.cpp's Vulkan build is the one to run: a Vulkan GPU was found, the CPU build
    // is not forced, and the Vulkan build has not failed on this machine in this run.
    bool vulkanBuildWanted();
    // The Vulkan build found no usable device or its backend did not start: the CPU build from
    // now on. True for the first call only, so a fallback happens once.
    bool giveUpVulkan();
    // Ends a Vulkan probe under way at once (no GPU, then); later probes end at once too.
    // Shutdown calls it, so a driver that hangs never holds up a quit.
    void shutdown() { interrupt_.fire(); }

private:
    StatusBoard& board_;
    const GpuProbeOptions gpuOptions_;
    InterruptPipe interrupt_;
    mutable std::mutex mu_;  // guards the GPU record
    bool gpuAvailable_ = false;
    bool gpuChecked_ = false;
    std::string gpuName_;
    std::optional<GpuDevice> device_;
    bool simulated_ = false;
    bool simulatedMac_ = false;
    std::optional<GpuDevice> simulatedAnswer_;
    bool vulkanChecked_ = false;
    std::optional<GpuDevice> vulkan_;
    bool vulkanGivenUp_ = false;
};

}  // namespace tolvar

#pragma once
// What the machine answers when asked: its memory and the context size that allows, the Metal
// device, and the Vulkan GPU through the probe program. It asks every time and decides nothing:
// which accelerator serves the model, and the answer kept for the run, are the Accelerator's
// (accelerator.hpp).
#include <chrono>
#include <optional>
#include <string>

#include "app/modelserver/metal_device.hpp"
#include "support/line_reader.hpp"
#include "support/machine_memory.hpp"

namespace tolvar {

// How a Linux machine's GPU is asked for (modelserver/vulkan_gpu.hpp).
struct GpuProbeOptions {
    std::string program;                   // tolvar-gpu-probe; empty: the one beside the executable
    std::string loader = "libvulkan.so.1";  // the Vulkan loader it opens
    std::chrono::milliseconds limit{10'000};
};

// The Vulkan probe's answer: the GPU llama.cpp's Vulkan build would use, or none and, when the
// probe itself failed, why.
struct VulkanAnswer {
    std::optional<GpuDevice> gpu;
    std::string failure;
};

class HostProbe {
public:
    explicit HostProbe(GpuProbeOptions gpu = {});

    // Run child processes; thread-safe, no lock. Never call them on an event-loop thread.
    MachineMemory memory() { return readMachineMemory(); }
    int chooseCtxSize();

    // The system's Metal device (none but on a Mac). Thread-safe; talks to the system, so never
    // call it on an event loop.
    std::optional<GpuDevice> metalDevice();
    // Runs the Vulkan probe program: its GPU's figure is its memory, capped by the machine's for
    // an integrated one. Thread-safe, no lock; blocks up to the probe's time limit, so never call
    // it on an event loop.
    VulkanAnswer vulkanDevice();
    // Ends a Vulkan probe under way at once (no GPU, then); later probes end at once too.
    // Shutdown calls it, so a driver that hangs never holds up a quit. Thread-safe.
    void shutdown() { interrupt_.fire(); }

private:
    const GpuProbeOptions gpuOptions_;
    InterruptPipe interrupt_;
};

}  // namespace tolvar

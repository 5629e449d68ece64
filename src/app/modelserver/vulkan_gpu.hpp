#pragma once
// The Vulkan GPU of a Linux machine: what tolvar-gpu-probe (src/gpuprobe/) reports, which of
// those devices counts, and how the probe is run. The probe is a child process with a time
// limit, so a driver that crashes or hangs while the instance is made costs the app nothing but
// the GPU.
//
// Thread-safe: the parsing and the choice are pure; runVulkanProbe shares nothing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/modelserver/metal_device.hpp"
#include "support/error.hpp"

namespace tolvar::modelserver {

enum class VulkanType { Integrated, Discrete, Virtual, Cpu, Other };

struct VulkanDevice {
    VulkanType type = VulkanType::Other;
    uint32_t apiMajor = 0;
    uint32_t apiMinor = 0;
    uint64_t memoryBytes = 0;  // its largest device-local heap
    std::string name;
};

// The probe's lines ("device TYPE MAJOR.MINOR.PATCH MEMORY NAME"). Its "error TEXT" line, or a
// line of any other shape, is an error.
Result<std::vector<VulkanDevice>> parseProbeOutput(std::string_view output);

// The GPU llama.cpp's Vulkan build can use, if any: integrated, discrete or virtual GPUs with
// Vulkan 1.2 or later (never a CPU-type device such as Mesa's lavapipe); a discrete one before
// an integrated one before a virtual one, then the one with most memory. Its figure is its
// device-local heap; an integrated GPU's heap is system memory, so never more than the machine
// has (`totalMemory`, when known).
std::optional<GpuDevice> pickVulkanGpu(const std::vector<VulkanDevice>& devices, uint64_t totalMemory);

struct VulkanProbe {
    std::vector<VulkanDevice> devices;
    std::string failure;  // why the probe gave no device list: no loader, no instance, a crash...
};

// Runs `program` (tolvar-gpu-probe) on `loader` and reads its answer. A probe that does not end
// within `limit`, or before `interruptFd` (if not -1) turns readable, is killed; one that crashes
// or says "error" gives a failure, never devices.
VulkanProbe runVulkanProbe(const std::string& program, const std::string& loader, std::chrono::milliseconds limit,
                           int interruptFd = -1);

// The probe's one log line: "Detected AMD Radeon RX 6800 XT (Vulkan), 16.0 GB" or "No GPU
// offload: no Vulkan GPU found".
std::string detectionLine(const std::optional<GpuDevice>& gpu);

// "16.0 GB": bytes in GiB with one decimal, as the log writes memory.
std::string gbText(uint64_t bytes);

}  // namespace tolvar::modelserver

// What the machine answers: memory, context size, the Metal device and the Vulkan probe.
#include "app/modelserver/host_probe.hpp"

#include <utility>

#include "app/modelserver/host_facts.hpp"
#include "app/modelserver/vulkan_gpu.hpp"
#include "support/child_process.hpp"

namespace tolvar {
namespace hostfacts {

int ctxSizeForTotal(uint64_t totalBytes) {
    double gib = static_cast<double>(totalBytes) / 1073741824.0;
    if (gib < 8) return 2048;
    if (gib < 12) return 4096;
    if (gib < 16) return 8192;
    if (gib < 24) return 16384;
    return 32768;
}

}  // namespace hostfacts

HostProbe::HostProbe(GpuProbeOptions gpu) : gpuOptions_(std::move(gpu)) {}

int HostProbe::chooseCtxSize() { return hostfacts::ctxSizeForTotal(memory().total); }

std::optional<GpuDevice> HostProbe::metalDevice() { return probeMetalDevice(); }

VulkanAnswer HostProbe::vulkanDevice() {
    const std::string program =
        gpuOptions_.program.empty() ? besideExecutable("tolvar-gpu-probe") : gpuOptions_.program;
    auto probe = modelserver::runVulkanProbe(program, gpuOptions_.loader, gpuOptions_.limit, interrupt_.fd());
    // The memory caps an integrated GPU's figure; without a device there is nothing to cap.
    const uint64_t total = probe.devices.empty() ? 0 : memory().total;
    return {modelserver::pickVulkanGpu(probe.devices, total), std::move(probe.failure)};
}

}  // namespace tolvar

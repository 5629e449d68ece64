// The accelerator llama-server runs on, and all that follows from it (see accelerator.hpp).
#include "app/modelserver/accelerator.hpp"

#include <utility>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/modelserver/gpu_fit.hpp"
#include "app/modelserver/gpu_launch.hpp"
#include "app/modelserver/host_facts.hpp"
#include "app/modelserver/host_probe.hpp"
#include "app/modelserver/vulkan_gpu.hpp"
#include "app/provisioning/data_dir.hpp"
#include "support/files.hpp"

namespace tolvar {
namespace {

using modelserver::LaunchPlan;
using modelserver::LineMeaning;

constexpr const char* kVulkanFailedNote = ".vulkan-failed";

// In the install folder of llama.cpp, so it goes with the builds it speaks of.
std::string vulkanFailedNote() {
    auto platform = hostPlatform().value_or(Platform::LinuxX64);
    return joinPath(joinPath(getAppDataDir(), llamaAsset(platform, Settings{}).folder), kVulkanFailedNote);
}

}  // namespace

AcceleratorChoice AcceleratorChoice::forThisMachine(bool cpuBuildForced) {
#ifdef __APPLE__
    // llama.cpp's macOS release is built with Metal: there is no other build to force.
    (void)cpuBuildForced;
    return {.kind = AcceleratorKind::Metal, .metalAnswer = {}};
#else
    return {.kind = cpuBuildForced ? AcceleratorKind::Cpu : AcceleratorKind::Vulkan, .metalAnswer = {}};
#endif
}

AcceleratorChoice AcceleratorChoice::metal(std::optional<GpuDevice> answer) {
    return {.kind = AcceleratorKind::Metal, .metalAnswer = [answer = std::move(answer)] { return answer; }};
}

AcceleratorChoice AcceleratorChoice::vulkan() { return {.kind = AcceleratorKind::Vulkan, .metalAnswer = {}}; }

AcceleratorChoice AcceleratorChoice::cpu() { return {.kind = AcceleratorKind::Cpu, .metalAnswer = {}}; }

Accelerator::Accelerator(AcceleratorChoice choice, HostProbe& host, StatusBoard& board)
    : kind_(choice.kind), metalAnswer_(std::move(choice.metalAnswer)), host_(host), board_(board) {}

std::optional<GpuDevice> Accelerator::askDevice(std::string& failure) {
    switch (kind_) {
        case AcceleratorKind::Metal:
            return metalAnswer_ ? metalAnswer_() : host_.metalDevice();
        case AcceleratorKind::Vulkan: {
            VulkanAnswer answer = host_.vulkanDevice();
            failure = std::move(answer.failure);
            return answer.gpu;
        }
        case AcceleratorKind::Cpu:
            break;
    }
    return std::nullopt;
}

void Accelerator::logDeviceLine(const std::optional<GpuDevice>& device, const std::string& failure) {
    switch (kind_) {
        case AcceleratorKind::Metal:
            board_.addLog(device ? "Detected " + device->name + " (Metal)"
                                 : "No Metal GPU found: the model runs on the CPU");
            return;
        case AcceleratorKind::Vulkan:
            // No loader is the common case and says all in the one line; a probe that crashed or
            // hung is worth its reason.
            if (!device && !failure.empty() && !failure.starts_with("cannot load ")) {
                board_.addLog("Vulkan probe: " + failure);
            }
            board_.addLog(modelserver::detectionLine(device));
            return;
        case AcceleratorKind::Cpu:
            board_.addLog("No GPU offload: the CPU build is forced (TOLVAR_CPU_BUILD)");
            return;
    }
}

std::optional<GpuDevice> Accelerator::device() {
    {
        std::lock_guard lock(mu_);
        if (asked_) return device_;
    }
    // Asked outside the lock: the Vulkan probe is a child process that may take up to its time
    // limit, and creating a Metal device object talks to the system.
    std::string failure;
    std::optional<GpuDevice> answer = askDevice(failure);
    bool filled = false;
    {
        std::lock_guard lock(mu_);
        if (!asked_) {
            device_ = answer;
            if (answer) deviceName_ = answer->name + (kind_ == AcceleratorKind::Metal ? " (Metal)" : " (Vulkan)");
            asked_ = true;
            filled = true;
        }
        answer = device_;
    }
    if (filled) logDeviceLine(answer, failure);
    return answer;
}

std::string Accelerator::deviceName() const {
    std::lock_guard lock(mu_);
    return deviceName_;
}

LlamaBuild Accelerator::build() {
    if (kind_ != AcceleratorKind::Vulkan) return LlamaBuild::Standard;
    const bool gpu = device().has_value();
    std::lock_guard lock(mu_);
    return gpu && !cpuTookOver_ ? LlamaBuild::Vulkan : LlamaBuild::Standard;
}

LlamaBuild Accelerator::buildAtStart() {
    if (build() != LlamaBuild::Vulkan) return LlamaBuild::Standard;
    const std::string note = vulkanFailedNote();
    auto failedOn = readSmallFile(note, 4096);
    auto gpu = device();
    if (failedOn && gpu && failedOn->substr(0, failedOn->find('\n')) == gpu->name &&
        installedLlamaBuild(getLlamaServerPath(LlamaBuild::Standard)) == LlamaBuild::Standard) {
        {
            std::lock_guard lock(mu_);
            cpuTookOver_ = true;
        }
        board_.addLog("Keeping llama.cpp's CPU build: its Vulkan build found no usable GPU here before (remove " +
                      note + " to try it again)");
        board_.setRuntimeNote("The model runs on the CPU: llama.cpp's GPU build could not use " + gpu->name +
                              " at an earlier start. Remove " + note + " to try the GPU again.");
        return LlamaBuild::Standard;
    }
    return LlamaBuild::Vulkan;
}

AcceleratedLaunch Accelerator::plan(const std::string& modelPath, uint64_t modelBytes,
                                    std::optional<LlamaBuild> installed) {
    AcceleratedLaunch launch;
    if (kind_ == AcceleratorKind::Metal) {
        launch.plan = planOnMetal(modelPath, modelBytes);
    } else if (installed == LlamaBuild::Standard) {
        launch.plan = modelserver::planLaunch(host_.chooseCtxSize(), modelBytes);
        board_.addLog("Using context size: " + std::to_string(launch.plan.ctxSize));
        board_.addLog("No GPU offload: the llama.cpp release for Linux is a CPU build");
    } else {
        // Our Vulkan build, or a llama-server of the user's own: as many layers as the GPU holds.
        launch.vulkanBuild = installed == LlamaBuild::Vulkan;
        launch.plan = planOnVulkan(modelPath, modelBytes);
    }
    launch.device = deviceName();
    return launch;
}

LaunchPlan Accelerator::planOnMetal(const std::string& modelPath, uint64_t modelBytes) {
    MachineMemory ram = host_.memory();
    LaunchPlan plan;
    plan.ctxSize = hostfacts::ctxSizeForTotal(ram.total);
    board_.addLog("Using context size: " + std::to_string(plan.ctxSize));

    auto gpu = device();
    if (!gpu) {
        board_.addLog("No GPU offload: no Metal device answered; the model runs on the CPU");
        return plan;
    }
    const uint64_t limit = modelserver::gpuLimitOrShare(gpu->workingSetLimit, ram.total);
    if (gpu->workingSetLimit == 0) {
        board_.addLog("Metal gives no working-set limit; taking 2/3 of the memory: " + modelserver::gbText(limit));
    }
    modelserver::fitToGpu(plan, board_, modelPath, modelBytes, limit, deviceName(),
                          "Metal GPU acceleration enabled - offloading ",
                          "Not one layer fits the GPU's working set; the model runs on the CPU");
    return plan;
}

// Linux, for llama.cpp's Vulkan build or a llama-server of the user's own: fitted to the Vulkan
// GPU when there is one; without one, no layer and the CPU's context rule (launch_plan.hpp).
LaunchPlan Accelerator::planOnVulkan(const std::string& modelPath, uint64_t modelBytes) {
    auto gpu = device();
    if (!gpu) {
        LaunchPlan plan = modelserver::planLaunch(host_.chooseCtxSize(), modelBytes);
        board_.addLog("Using context size: " + std::to_string(plan.ctxSize));
        return plan;
    }
    LaunchPlan plan;
    plan.ctxSize = host_.chooseCtxSize();
    board_.addLog("Using context size: " + std::to_string(plan.ctxSize));
    modelserver::fitToGpu(plan, board_, modelPath, modelBytes, gpu->workingSetLimit, deviceName(),
                          "GPU acceleration enabled - offloading ",
                          "Not one layer fits the GPU's memory; the model runs on the CPU");
    return plan;
}

CpuTakeoverVerdict Accelerator::onServerSaid(bool vulkanBuild, LineMeaning meaning) {
    // Only our Vulkan build has a CPU build to give way to.
    if (!vulkanBuild) return {};
    switch (meaning) {
        case LineMeaning::NoUsableGpu:
            // The Vulkan build runs on the CPU when its backend finds no device (no loader, no
            // driver): the CPU build does that better.
            return {CpuTakeover::Now, "llama-server reports no usable GPU"};
        case LineMeaning::GpuBackendFailed:
            // No load: the CPU build is started in place of a restart.
            return {CpuTakeover::AtExit, "llama-server's Vulkan backend did not start"};
        default:
            // A model that fails to load fails on any build; GPU memory that ran out is tried
            // again with fewer layers.
            return {};
    }
}

bool Accelerator::takeOver(const std::string& reason) {
    {
        std::lock_guard lock(mu_);
        if (std::exchange(cpuTookOver_, true)) return false;
    }
    board_.addLog("Falling back to llama.cpp's CPU build: " + reason);
    return true;
}

void Accelerator::keepCpuBuild() {
    const std::string gpu = device().value_or(GpuDevice{}).name;
    const std::string note = vulkanFailedNote();
    bool kept = false;
    if (auto file = ReplacementFile::create(note)) {
        const std::string text = gpu + "\n";
        kept = writeAll(file->fd(), text.data(), text.size(), note) && file->commit(0644).has_value();
    }
    if (kept) {
        board_.setRuntimeNote("The model runs on the CPU from now on: llama.cpp's GPU build could not use " + gpu +
                              ". Remove " + note + " to try the GPU again.");
    }
}

}  // namespace tolvar

#pragma once
// The accelerator llama-server runs on: Metal on a Mac, a Vulkan GPU elsewhere, or the CPU. It is
// chosen once per start (AcceleratorChoice), and its device is asked once per start too (the
// first ask logs the device line). Everything that follows from the choice is decided here:
//   - which llama.cpp build to install and run (Linux: the Vulkan build where a Vulkan GPU is,
//     unless the CPU build has taken over);
//   - the launch plan for a model (context, GPU layers) and the device the page shows for it;
//   - which words of the server make the CPU build take over: only "no usable GPU found" and a
//     GPU backend that failed to start while loading. A model that fails to load fails on any
//     build and never changes it; GPU memory that ran out is the supervisor's to retry once with
//     fewer layers. The CPU build takes over once per run, and a note in the install folder
//     (".vulkan-failed", naming the GPU) keeps that for later starts on the same GPU, said on
//     the page as well as in the log.
// Installing the CPU build and restarting the server with it is the App's (it asks here first).
//
// Thread safety: every method may be called from any thread; device() and the methods that ask
// it block while the device is asked (the Vulkan probe: up to its time limit), so never call
// them on an event loop. No lock is held while asking, writing the note or logging.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/modelserver/launch_plan.hpp"
#include "app/modelserver/metal_device.hpp"
#include "app/modelserver/server_output.hpp"
#include "app/provisioning/release_assets.hpp"

namespace tolvar {

class HostProbe;
class StatusBoard;

enum class AcceleratorKind {
    Metal,   // a Mac: llama.cpp's release runs on Metal; the plan fits the device's working set
    Vulkan,  // elsewhere: llama.cpp's Vulkan build where the probe finds a GPU, its CPU build if not
    Cpu,     // the CPU build forced (TOLVAR_CPU_BUILD): no GPU is asked for
};

struct AcceleratorChoice {
    AcceleratorKind kind = AcceleratorKind::Vulkan;
    // Metal: what the device is, in place of the system's answer (tests on other systems);
    // unset: the system is asked. Called by the first ask for the device, so on two threads at
    // once when two ask first at once.
    std::function<std::optional<GpuDevice>()> metalAnswer;

    // The choices, made on any thread (pure).
    // This machine's: Metal on a Mac; elsewhere Vulkan, or the CPU when `cpuBuildForced`.
    static AcceleratorChoice forThisMachine(bool cpuBuildForced);
    // Metal with a device that answers `answer` (none: no Metal device).
    static AcceleratorChoice metal(std::optional<GpuDevice> answer);
    // Vulkan, or the CPU, whatever this machine is (tests of the other platforms' launch run on
    // a Mac too).
    static AcceleratorChoice vulkan();
    static AcceleratorChoice cpu();
};

// A launch as the accelerator plans it.
struct AcceleratedLaunch {
    modelserver::LaunchPlan plan;
    std::string device;        // the GPU the plan may put layers on, for the page; empty: none
    bool vulkanBuild = false;  // our Vulkan build of llama.cpp: its words about the GPU count
};

// When the CPU build takes over, after a word of the server's: never, at once (the server goes
// on serving on the CPU meanwhile), or once the server has ended (instead of a restart).
enum class CpuTakeover { Never, Now, AtExit };
struct CpuTakeoverVerdict {
    CpuTakeover when = CpuTakeover::Never;
    std::string reason;  // for the log's "Falling back to llama.cpp's CPU build: REASON"
};

class Accelerator {
public:
    Accelerator(AcceleratorChoice choice, HostProbe& host, StatusBoard& board);

    // The choice. Thread-safe.
    AcceleratorKind kind() const { return kind_; }
    // The device of the choice, asked once per start: the first call logs the device line
    // ("Detected Apple M2 (Metal)", "Detected NAME (Vulkan), 16.0 GB", "No GPU offload: ...").
    // None for the CPU. Concurrent first calls may both ask; the first answer kept is the one
    // every call returns. Thread-safe; blocks while asking.
    std::optional<GpuDevice> device();
    // Its name as the page shows it ("Apple M2 (Metal)"); empty before it is known or without
    // one. Thread-safe; never blocks.
    std::string deviceName() const;

    // The build the pipeline installs at its start: the Vulkan build where the Vulkan GPU is,
    // unless the CPU build has taken over, or it did at an earlier start on this GPU (the note)
    // and is installed: then it takes over now, said in the log and on the page. Thread-safe;
    // asks the device.
    LlamaBuild buildAtStart();
    // The build the server is started with: the Vulkan build while a Vulkan GPU is there and the
    // CPU build has not taken over. Thread-safe; asks the device.
    LlamaBuild build();

    // The launch of `modelPath` (`modelBytes` big) with the program of `installed` build (none: a
    // llama-server of the user's own, planned as the Vulkan build is): the context from the
    // memory, the layers that fit the device, each figure logged. Thread-safe; asks the device
    // and the host.
    AcceleratedLaunch plan(const std::string& modelPath, uint64_t modelBytes, std::optional<LlamaBuild> installed);

    // What `meaning` means for the build, said by a server of our Vulkan build or not
    // (AcceleratedLaunch::vulkanBuild). Pure; thread-safe.
    static CpuTakeoverVerdict onServerSaid(bool vulkanBuild, modelserver::LineMeaning meaning);
    // The CPU build takes over for `reason` (logged): true for the first call of the run only,
    // so a fallback happens once. Thread-safe.
    bool takeOver(const std::string& reason);
    // The CPU build that took over is installed: the note keeps it for later starts on this GPU,
    // and the page says so. Thread-safe; writes a file.
    void keepCpuBuild();

private:
    std::optional<GpuDevice> askDevice(std::string& failure);
    void logDeviceLine(const std::optional<GpuDevice>& device, const std::string& failure);
    modelserver::LaunchPlan planOnMetal(const std::string& modelPath, uint64_t modelBytes);
    modelserver::LaunchPlan planOnVulkan(const std::string& modelPath, uint64_t modelBytes);

    const AcceleratorKind kind_;
    const std::function<std::optional<GpuDevice>()> metalAnswer_;
    HostProbe& host_;
    StatusBoard& board_;

    mutable std::mutex mu_;  // guards the fields below
    bool asked_ = false;
    std::optional<GpuDevice> device_;
    std::string deviceName_;
    bool cpuTookOver_ = false;
};

}  // namespace tolvar

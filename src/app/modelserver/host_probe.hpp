#pragma once
// Host capability probing: memory from the system's tools, the GPU answer, the context size.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "app/modelserver/metal_device.hpp"

namespace tolvar {

class StatusBoard;

struct RamInfo {
    uint64_t total = 0;      // bytes; 0 when it could not be read
    uint64_t available = 0;  // bytes: free plus inactive pages
};

class HostProbe {
public:
    explicit HostProbe(StatusBoard& board) : board_(board) {}

    // Run child processes; thread-safe, no lock. Never call them on an event-loop thread.
    RamInfo getDarwinRAMInfo();
    int chooseCtxSize();
    bool hasNvidiaGPU();

    // The first call logs the finding. Thread-safe.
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
    // Tests of the other platforms' launch, on a Mac too: no fit, no Metal probe, the fixed GPU
    // answer.
    void simulateElsewhere();

private:
    StatusBoard& board_;
    mutable std::mutex mu_;  // guards the GPU record
    bool gpuAvailable_ = false;
    bool gpuChecked_ = false;
    std::string gpuName_;
    std::optional<GpuDevice> device_;
    bool simulated_ = false;
    bool simulatedMac_ = false;
    std::optional<GpuDevice> simulatedAnswer_;
};

}  // namespace tolvar

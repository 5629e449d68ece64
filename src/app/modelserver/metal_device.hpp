#pragma once
// The Metal device as the system reports it: its name and how much memory it can keep resident
// (recommendedMaxWorkingSetSize). Asked on Apple only (metal_device.mm); elsewhere there is none.
#include <cstdint>
#include <optional>
#include <string>

namespace tolvar {

struct GpuDevice {
    std::string name;
    uint64_t workingSetLimit = 0;  // bytes; 0 when the device gives no figure
};

// nullopt when there is no Metal device (a virtual machine without one, a failed probe, not a
// Mac). Creates and releases a device object; call it off any event loop.
std::optional<GpuDevice> probeMetalDevice();

}  // namespace tolvar

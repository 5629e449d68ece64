#pragma once
// The launch plan where a GPU takes layers: the context from the memory table, the GPU layers
// from the fit of the model's needs (its GGUF header) into the GPU's memory. On a Mac that
// memory is Metal's working-set limit; on Linux, the Vulkan GPU's device-local heap. Reads the
// model's header and asks the host; every figure it decides on goes to the log.
#include <cstdint>
#include <optional>
#include <string>

#include "app/modelserver/launch_plan.hpp"

namespace tolvar {

class HostProbe;
class StatusBoard;

namespace modelserver {

LaunchPlan planOnMac(HostProbe& host, StatusBoard& board, const std::string& modelPath, uint64_t modelBytes);

// Linux, for llama.cpp's Vulkan build or a llama-server of the user's own: fitted to the Vulkan
// GPU when there is one; without one, no layer and the CPU's context rule (launch_plan.hpp).
LaunchPlan planOnVulkan(HostProbe& host, StatusBoard& board, const std::string& modelPath, uint64_t modelBytes);

// After llama-server could not allocate GPU memory for `failed`'s layers while loading: the
// layers to try once more. With `freeBytes`, what the driver said was free as the server loaded
// (its own line), the most layers that fit into it, if fewer than planned; otherwise half of
// them (none when the model's layer count is not known). Logs the figures.
int layersAfterGpuMemoryFailed(StatusBoard& board, const std::string& modelPath, uint64_t modelBytes,
                               const LaunchPlan& failed, std::optional<uint64_t> freeBytes);

}  // namespace modelserver
}  // namespace tolvar

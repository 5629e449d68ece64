#pragma once
// The GPU layers of a launch: the fit of the model's needs (its GGUF header) into the memory
// the Accelerator gives (accelerator.hpp: Metal's working-set limit on a Mac, the Vulkan GPU's
// device-local heap on Linux), and the layers to try again with when the GPU's memory ran out.
// Reads the model's header; every figure it decides on goes to the log.
// Thread-safe: shares nothing.
#include <cstdint>
#include <optional>
#include <string>

#include "app/modelserver/launch_plan.hpp"

namespace tolvar {

class StatusBoard;

namespace modelserver {

// Puts as many of the model's layers on `gpuName` as fit into `limit` bytes beside its cache at
// `plan`'s context: the model's needs from its GGUF header (the whole file when the header
// cannot tell). Logs the fit, then `accelerationLine` with the layers and the GPU, or
// `noneFitsLine` when not one layer fits.
void fitToGpu(LaunchPlan& plan, StatusBoard& board, const std::string& modelPath, uint64_t modelBytes, uint64_t limit,
              const std::string& gpuName, const char* accelerationLine, const char* noneFitsLine);

// After llama-server could not allocate GPU memory for `failed`'s layers while loading: the
// layers to try once more. With `freeBytes`, what the driver said was free as the server loaded
// (its own line), the most layers that fit into it, if fewer than planned; otherwise half of
// them (none when the model's layer count is not known). Logs the figures.
int layersAfterGpuMemoryFailed(StatusBoard& board, const std::string& modelPath, uint64_t modelBytes,
                               const LaunchPlan& failed, std::optional<uint64_t> freeBytes);

}  // namespace modelserver
}  // namespace tolvar

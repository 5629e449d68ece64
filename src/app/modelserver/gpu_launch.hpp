#pragma once
// The launch plan where a GPU takes layers: the context from the memory table, the GPU layers
// from the fit of the model's needs (its GGUF header) into the GPU's memory. On a Mac that
// memory is Metal's working-set limit; on Linux, the Vulkan GPU's device-local heap. Reads the
// model's header and asks the host; every figure it decides on goes to the log.
#include <cstdint>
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

}  // namespace modelserver
}  // namespace tolvar

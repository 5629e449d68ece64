#pragma once
// The launch plan on a Mac: the context from the memory table, the GPU layers from the fit of
// the model's needs (its GGUF header) into the Metal working set. Reads the model's header and
// asks the host; every figure it decides on goes to the log.
#include <cstdint>
#include <string>

#include "app/modelserver/launch_plan.hpp"

namespace tolvar {

class HostProbe;
class StatusBoard;

namespace modelserver {

LaunchPlan planOnMac(HostProbe& host, StatusBoard& board, const std::string& modelPath, uint64_t modelBytes);

}  // namespace modelserver
}  // namespace tolvar

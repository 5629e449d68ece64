// Everywhere but Apple: no Metal device. (The Apple build takes metal_device.mm instead.)
#include "app/modelserver/metal_device.hpp"

#ifndef __APPLE__
namespace tolvar {

std::optional<GpuDevice> probeMetalDevice() { return std::nullopt; }

}  // namespace tolvar
#endif

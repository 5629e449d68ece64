// The Metal probe. Built without ARC: the device from MTLCreateSystemDefaultDevice is owned here
// and released before returning.
#import <Foundation/Foundation.h>
#import <Metal/Metal.h>

#include "app/modelserver/metal_device.hpp"

namespace tolvar {

std::optional<GpuDevice> probeMetalDevice() {
    @autoreleasepool {
        id<MTLDevice> device = MTLCreateSystemDefaultDevice();
        if (device == nil) return std::nullopt;
        GpuDevice found;
        const char* name = [[device name] UTF8String];
        found.name = name != nullptr ? name : "Metal GPU";
        found.workingSetLimit = static_cast<uint64_t>([device recommendedMaxWorkingSetSize]);
        [device release];
        return found;
    }
}

}  // namespace tolvar

#include "app/modelserver/mac_launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/core/status_board.hpp"
#include "app/modelserver/gguf_header.hpp"
#include "app/modelserver/gpu_fit.hpp"
#include "app/modelserver/host_facts.hpp"
#include "app/modelserver/host_probe.hpp"

namespace tolvar::modelserver {
namespace {

Result<gguf::Header> readModelHeader(const std::string& path, uint64_t fileBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
    auto header = gguf::readHeader(fd, fileBytes);
    ::close(fd);
    return header;
}

std::string gbText(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1073741824.0);
    return text;
}

}  // namespace

LaunchPlan planOnMac(HostProbe& host, StatusBoard& board, const std::string& modelPath, uint64_t modelBytes) {
    RamInfo ram = host.getDarwinRAMInfo();
    LaunchPlan plan;
    plan.ctxSize = hostfacts::ctxSizeForTotal(ram.total);
    board.addLog("Using context size: " + std::to_string(plan.ctxSize));

    auto device = host.metalDevice();
    if (!device) {
        board.addLog("No GPU offload: no Metal device answered; the model runs on the CPU");
        return plan;
    }
    const uint64_t limit = gpuLimitOrShare(device->workingSetLimit, ram.total);
    if (device->workingSetLimit == 0) {
        board.addLog("Metal gives no working-set limit; taking 2/3 of the memory: " + gbText(limit));
    }

    ModelNeeds needs = conservativeNeeds(modelBytes);
    if (auto header = readModelHeader(modelPath, modelBytes); !header) {
        board.addLog("Cannot read the model's GGUF header (" + header.error().text() +
                     "); counting the whole file as GPU memory");
    } else if (auto stated = needsFromHeader(*header, modelBytes); !stated) {
        board.addLog("Cannot size the model from its GGUF header (" + stated.error().text() +
                     "); counting the whole file as GPU memory");
    } else {
        needs = std::move(*stated);
    }

    GpuFit fit = fitLayers(needs, static_cast<uint64_t>(plan.ctxSize), limit);
    plan.gpuLayers = fit.layers;
    board.addLog(describeFit(fit));
    if (fit.layers == 0) {
        board.addLog("Not one layer fits the GPU's working set; the model runs on the CPU");
        return plan;
    }
    board.addLog("Metal GPU acceleration enabled - offloading " + std::to_string(plan.gpuLayers) + " layers to " +
                 host.gpuName());
    return plan;
}

}  // namespace tolvar::modelserver

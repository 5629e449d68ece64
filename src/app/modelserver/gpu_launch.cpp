#include "app/modelserver/gpu_launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/core/status_board.hpp"
#include "app/modelserver/gguf_header.hpp"
#include "app/modelserver/gpu_fit.hpp"
#include "app/modelserver/vulkan_gpu.hpp"

namespace tolvar::modelserver {
namespace {

Result<gguf::Header> readModelHeader(const std::string& path, uint64_t fileBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
    auto header = gguf::readHeader(fd, fileBytes);
    ::close(fd);
    return header;
}

// The model's needs from its header, or the whole file when the header cannot tell.
ModelNeeds needsOf(StatusBoard& board, const std::string& modelPath, uint64_t modelBytes) {
    if (auto header = readModelHeader(modelPath, modelBytes); !header) {
        board.addLog("Cannot read the model's GGUF header (" + header.error().text() +
                     "); counting the whole file as GPU memory");
    } else if (auto stated = needsFromHeader(*header, modelBytes); !stated) {
        board.addLog("Cannot size the model from its GGUF header (" + stated.error().text() +
                     "); counting the whole file as GPU memory");
    } else {
        return std::move(*stated);
    }
    return conservativeNeeds(modelBytes);
}

}  // namespace

void fitToGpu(LaunchPlan& plan, StatusBoard& board, const std::string& modelPath, uint64_t modelBytes, uint64_t limit,
              const std::string& gpuName, const char* accelerationLine, const char* noneFitsLine) {
    GpuFit fit = fitLayers(needsOf(board, modelPath, modelBytes), static_cast<uint64_t>(plan.ctxSize), limit);
    plan.gpuLayers = fit.layers;
    plan.totalLayers = fit.totalLayers;
    board.addLog(describeFit(fit));
    if (fit.layers == 0) {
        board.addLog(noneFitsLine);
        return;
    }
    board.addLog(accelerationLine + std::to_string(plan.gpuLayers) + " layers to " + gpuName);
}

int layersAfterGpuMemoryFailed(StatusBoard& board, const std::string& modelPath, uint64_t modelBytes,
                               const LaunchPlan& failed, std::optional<uint64_t> freeBytes) {
    // "All layers" counted out, where the count is known.
    const int planned =
        failed.gpuLayers == kAllLayers && failed.totalLayers > 0 ? failed.totalLayers : failed.gpuLayers;
    if (freeBytes) {
        const ModelNeeds needs = needsOf(board, modelPath, modelBytes);
        GpuFit fit = fitLayers(needs, static_cast<uint64_t>(failed.ctxSize), *freeBytes);
        board.addLog("The GPU had " + gbText(*freeBytes) + " free as llama-server loaded: " + describeFit(fit));
        const int fitted = fit.layers == kAllLayers ? planned : fit.layers;
        if (fitted < planned) return fitted;
    }
    return planned == kAllLayers ? 0 : planned / 2;
}

}  // namespace tolvar::modelserver

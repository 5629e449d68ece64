#pragma once
// How many of a model's layers go to the GPU: what the model needs there (from its GGUF header)
// against what the GPU can keep resident. Pure functions, thread-safe; any GPU memory figure
// will do, whichever platform probe found it.
//
// llama-server counts a model's layers as its repeating blocks plus one for the output layer
// (its "offloaded N/M layers to GPU" line), and `--n-gpu-layers k` puts the last k blocks on the
// GPU, the output layer only when k exceeds the block count. The fit counts the same way.
#include <cstdint>
#include <string>
#include <vector>

#include "app/modelserver/gguf_header.hpp"
#include "support/error.hpp"

namespace tolvar::modelserver {

// The compute buffers and a margin on top of weights and cache. Metal fails a command buffer
// that would pass its working-set limit, with no fallback to the CPU, so this errs on the large
// side (Gemma 3n's compute buffers at a 512-token batch with flash attention are a few hundred MiB).
inline constexpr uint64_t kGpuReserveBytes = 1ULL << 30;

// What a model needs in GPU memory, per block. Input embeddings (token_embd, and Gemma 3n's
// per-layer table per_layer_token_embd) always stay in host memory and are not counted.
struct ModelNeeds {
    bool known = false;                // false: the header could not be used (see conservativeNeeds)
    std::vector<uint64_t> blockBytes;  // weights of blk.N
    uint64_t outputBytes = 0;          // goes with the output layer: output (or the tied token_embd
                                       // copied for it), output_norm and the other tensors outside blocks
    // The KV cache: bytes per cell of each block (K and V in f16); 0 for a block that uses
    // another's cache (Gemma 3n's last 15).
    std::vector<uint64_t> kvBytesPerCell;
    std::vector<bool> sliding;  // blocks whose cache holds only the sliding window
    uint64_t window = 0;        // tokens of the sliding window
    uint64_t fileBytes = 0;
};

// The needs a header states. An error when the header lacks what the count needs (architecture,
// block count, attention shape) or contradicts itself.
Result<ModelNeeds> needsFromHeader(const gguf::Header& header, uint64_t fileBytes);
// What to assume when the header cannot be read: the whole file on the GPU, all or nothing.
ModelNeeds conservativeNeeds(uint64_t fileBytes);

// KV cache cells a block gets at a context of `ctx` tokens. A sliding-window block's cache is
// sized as llama.cpp sizes it: the window for each of the server's 4 parallel slots (its default
// with one unified cache) plus a 512-token batch, padded to 256 cells, never above the context.
uint64_t cacheCells(const ModelNeeds& needs, std::size_t block, uint64_t ctx);

struct GpuFit {
    int layers = 0;       // for --n-gpu-layers; with unknown needs, 0 or kAllLayers
    int totalLayers = 0;  // blocks + 1; 0 when unknown
    uint64_t modelBytes = 0;
    uint64_t cacheBytes = 0;
    uint64_t reserveBytes = kGpuReserveBytes;
    uint64_t limitBytes = 0;
};
inline constexpr int kAllLayers = 999;  // llama-server caps it at the model's own count

// All layers when they fit in `limitBytes`, else the most that fit, 0 when not one does.
GpuFit fitLayers(const ModelNeeds& needs, uint64_t ctx, uint64_t limitBytes);

// "offloading 36 of 36 layers: model 4.9 GB + cache 0.3 GB + reserve 1.0 GB of 10.7 GB"
std::string describeFit(const GpuFit& fit);

// Metal's recommendedMaxWorkingSetSize when it gave one, else 2/3 of the memory.
uint64_t gpuLimitOrShare(uint64_t workingSetLimit, uint64_t totalMemory);

}  // namespace tolvar::modelserver

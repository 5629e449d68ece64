#include "app/modelserver/gpu_fit.hpp"

#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>

namespace tolvar::modelserver {
namespace {

constexpr uint64_t kMaxBlocks = 4096;
// llama-server's defaults that size a sliding-window cache: parallel slots sharing one cache and
// the physical batch.
constexpr uint64_t kParallelSlots = 4;
constexpr uint64_t kBatchTokens = 512;
constexpr uint64_t kKvElementBytes = 2;  // f16 K and V, the server's default cache type

uint64_t addSat(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

uint64_t mulSat(uint64_t a, uint64_t b) {
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

// The block number of a "blk.N.<name>" tensor.
std::optional<uint64_t> blockOf(const std::string& name) {
    if (!name.starts_with("blk.")) return std::nullopt;
    const char* first = name.data() + 4;
    const char* last = name.data() + name.size();
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(first, last, n);
    if (ec != std::errc() || end == first || end == last || *end != '.') return std::nullopt;
    return n;
}

// A per-layer figure: the array's entry for the block, else the scalar, else `fallback`.
std::optional<int64_t> perLayer(const gguf::Header& h, const std::string& key, std::size_t block,
                                std::optional<int64_t> fallback) {
    if (auto a = h.arrays.find(key); a != h.arrays.end()) {
        if (block < a->second.size()) return a->second[block];
        return std::nullopt;
    }
    if (auto n = h.numbers.find(key); n != h.numbers.end()) return n->second;
    return fallback;
}

std::optional<int64_t> number(const gguf::Header& h, const std::string& key) {
    auto n = h.numbers.find(key);
    if (n == h.numbers.end()) return std::nullopt;
    return n->second;
}

// The period of global-attention layers llama.cpp assumes for these architectures when the file
// does not give a pattern; layer il slides unless il % period == period - 1.
uint64_t defaultSlidingPeriod(const std::string& arch) {
    if (arch == "gemma2") return 2;
    if (arch == "gemma3") return 6;
    if (arch == "gemma3n") return 5;
    if (arch == "cohere2") return 4;
    return 0;
}

double gb(uint64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

}  // namespace

Result<ModelNeeds> needsFromHeader(const gguf::Header& h, uint64_t fileBytes) {
    auto archIt = h.strings.find("general.architecture");
    if (archIt == h.strings.end() || archIt->second.empty()) return fail("the header names no architecture");
    const std::string& arch = archIt->second;
    auto blocks = number(h, arch + ".block_count");
    if (!blocks || *blocks < 1 || static_cast<uint64_t>(*blocks) > kMaxBlocks)
        return fail("the header gives no usable " + arch + ".block_count");
    const auto n = static_cast<std::size_t>(*blocks);

    ModelNeeds needs;
    needs.known = true;
    needs.fileBytes = fileBytes;
    needs.blockBytes.assign(n, 0);
    uint64_t tokenEmbd = 0;
    bool hasOutput = false;
    for (const auto& t : h.tensors) {
        if (auto b = blockOf(t.name)) {
            if (*b >= n) return fail("tensor " + t.name + " belongs to a block the model does not have");
            needs.blockBytes[*b] = addSat(needs.blockBytes[*b], t.bytes);
        } else if (t.name == "token_embd.weight") {
            tokenEmbd = t.bytes;
        } else if (t.name == "per_layer_token_embd.weight") {
            // Gemma 3n's per-layer embeddings: looked up by token on the CPU.
        } else {
            hasOutput = hasOutput || t.name == "output.weight";
            needs.outputBytes = addSat(needs.outputBytes, t.bytes);
        }
    }
    // Without an output matrix of its own the model reuses its token embeddings there, and the
    // server loads a second copy of them for an output layer on the GPU.
    if (!hasOutput) needs.outputBytes = addSat(needs.outputBytes, tokenEmbd);

    const std::string att = arch + ".attention.";
    auto embd = number(h, arch + ".embedding_length");
    // Layers from this one on reuse the cache of an earlier layer; llama.cpp fixes it at 20 for
    // Gemma 3n whatever the file says.
    const std::size_t kvLayers = arch == "gemma3n" ? std::min<std::size_t>(n, 20) : n;
    needs.kvBytesPerCell.assign(n, 0);
    for (std::size_t il = 0; il < kvLayers; ++il) {
        auto heads = perLayer(h, att + "head_count", il, std::nullopt);
        auto kvHeads = perLayer(h, att + "head_count_kv", il, heads);
        std::optional<int64_t> headDim;
        if (embd && heads && *heads > 0) headDim = *embd / *heads;
        auto keyLen = perLayer(h, att + "key_length", il, headDim);
        auto valueLen = perLayer(h, att + "value_length", il, keyLen);
        if (!kvHeads || !keyLen || !valueLen || *kvHeads < 0 || *keyLen < 0 || *valueLen < 0 ||
            *kvHeads > 65536 || *keyLen > 65536 || *valueLen > 65536)
            return fail("the header gives no usable attention shape for layer " + std::to_string(il));
        needs.kvBytesPerCell[il] =
            static_cast<uint64_t>(*kvHeads) * static_cast<uint64_t>(*keyLen + *valueLen) * kKvElementBytes;
    }

    needs.sliding.assign(n, false);
    auto window = number(h, att + "sliding_window");
    if (window && *window > 0) {
        needs.window = static_cast<uint64_t>(*window);
        const std::string patternKey = att + "sliding_window_pattern";
        if (auto pattern = h.arrays.find(patternKey); pattern != h.arrays.end() && pattern->second.size() >= n) {
            for (std::size_t il = 0; il < n; ++il) needs.sliding[il] = pattern->second[il] != 0;
        } else {
            auto period = number(h, patternKey);
            uint64_t p = period && *period > 0 ? static_cast<uint64_t>(*period) : defaultSlidingPeriod(arch);
            for (std::size_t il = 0; p > 0 && il < n; ++il) needs.sliding[il] = il % p != p - 1;
        }
    }
    return needs;
}

ModelNeeds conservativeNeeds(uint64_t fileBytes) {
    ModelNeeds needs;
    needs.fileBytes = fileBytes;
    return needs;
}

uint64_t cacheCells(const ModelNeeds& needs, std::size_t block, uint64_t ctx) {
    if (block >= needs.sliding.size() || !needs.sliding[block]) return ctx;
    uint64_t cells = addSat(mulSat(needs.window, kParallelSlots), kBatchTokens);
    cells = std::min(cells, ctx);
    return addSat(cells, 255) / 256 * 256;
}

GpuFit fitLayers(const ModelNeeds& needs, uint64_t ctx, uint64_t limitBytes) {
    GpuFit fit;
    fit.limitBytes = limitBytes;
    // Below the reserve nothing fits, not even a model of empty blocks.
    if (limitBytes <= kGpuReserveBytes) {
        fit.totalLayers = needs.known ? static_cast<int>(needs.blockBytes.size()) + 1 : 0;
        return fit;
    }
    const uint64_t room = limitBytes - kGpuReserveBytes;
    if (!needs.known) {
        fit.modelBytes = needs.fileBytes;
        fit.layers = needs.fileBytes <= room ? kAllLayers : 0;
        if (fit.layers == 0) fit.modelBytes = 0;
        return fit;
    }
    const std::size_t blocks = needs.blockBytes.size();
    fit.totalLayers = static_cast<int>(blocks) + 1;
    // The last k blocks are the ones on the GPU: add them from the end.
    uint64_t model = 0, cache = 0;
    int best = 0;
    uint64_t bestModel = 0, bestCache = 0;
    for (std::size_t k = 1; k <= blocks; ++k) {
        std::size_t b = blocks - k;
        model = addSat(model, needs.blockBytes[b]);
        cache = addSat(cache, mulSat(needs.kvBytesPerCell[b], cacheCells(needs, b, ctx)));
        if (addSat(model, cache) > room) break;
        best = static_cast<int>(k);
        bestModel = model;
        bestCache = cache;
    }
    if (best == static_cast<int>(blocks)) {
        uint64_t withOutput = addSat(bestModel, needs.outputBytes);
        if (addSat(withOutput, bestCache) <= room) {
            best = fit.totalLayers;
            bestModel = withOutput;
        }
    }
    fit.layers = best;
    fit.modelBytes = bestModel;
    fit.cacheBytes = bestCache;
    return fit;
}

std::string describeFit(const GpuFit& fit) {
    char layers[48];
    if (fit.totalLayers > 0) {
        std::snprintf(layers, sizeof layers, "%d of %d", fit.layers, fit.totalLayers);
    } else {
        std::snprintf(layers, sizeof layers, "%s", fit.layers > 0 ? "all" : "0");
    }
    char text[200];
    std::snprintf(text, sizeof text, "offloading %s layers: model %.1f GB + cache %.1f GB + reserve %.1f GB of %.1f GB",
                  layers, gb(fit.modelBytes), gb(fit.cacheBytes), gb(fit.reserveBytes), gb(fit.limitBytes));
    return text;
}

uint64_t gpuLimitOrShare(uint64_t workingSetLimit, uint64_t totalMemory) {
    return workingSetLimit > 0 ? workingSetLimit : totalMemory / 3 * 2;
}

}  // namespace tolvar::modelserver

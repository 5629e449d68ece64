// A model file's GGUF header, read for what the model needs on the GPU, and the fit of that into
// a working-set limit. The input is the start of a file; its last 8 bytes say how much longer
// than that start the file is (up to 1 TiB), so the fuzzer reaches headers of multi-gigabyte
// models without their data.
// Invariant: reading ends with a header or an error, never a crash, a hang or an allocation the
// input sized; a header read has only known tensor types, tensors inside the file and counts
// within the reader's limits, keeps no metadata the fit does not read, and holds at most
// kMaxKeptBytes (what it holds, counted here from its contents, is what it counted); a visitor
// is shown only texts within the reader's bounds, and reading with one ends as reading without
// does, but for a string longer than a visitor is shown; a fit puts 0 to blocks + 1 layers on
// the GPU, never more than the limit holds (weights + cache + reserve), and never fewer for a
// larger limit.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "app/modelserver/gguf_header.hpp"
#include "app/modelserver/gpu_fit.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvar;
    if (size < 8) return 0;
    uint64_t extra = 0;
    std::memcpy(&extra, data + size - 8, 8);
    extra &= (1ULL << 40) - 1;
    const std::span<const unsigned char> start(data, size - 8);
    const uint64_t fileBytes = start.size() + extra;

    auto header = gguf::parseHeader(start, fileBytes);
    uint64_t tensorNames = 0;
    auto visit = [&](gguf::TextKind kind, std::string_view key, std::string_view text) -> Status {
        FUZZ_CHECK(key.size() <= gguf::kMaxKeyBytes && text.size() <= gguf::kMaxVisitedString);
        if (kind == gguf::TextKind::Key) FUZZ_CHECK(text == key);
        if (kind == gguf::TextKind::TensorName) {
            FUZZ_CHECK(key.empty() && text.size() <= gguf::kMaxTensorNameBytes);
            ++tensorNames;
        }
        return {};
    };
    auto visited = gguf::parseHeader(start, fileBytes, visit);
    if (!header) {
        FUZZ_CHECK(!header.error().text().empty());
        FUZZ_CHECK(!visited);
        return 0;
    }
    if (!visited) {
        FUZZ_CHECK(visited.error().text().find(" MiB this reader looks at") != std::string::npos);
    } else {
        FUZZ_CHECK(visited->keptBytes == header->keptBytes && visited->dataOffset == header->dataOffset);
        FUZZ_CHECK(tensorNames == header->tensors.size());
    }
    FUZZ_CHECK(header->version == 2 || header->version == 3);
    FUZZ_CHECK(header->dataOffset <= fileBytes);
    FUZZ_CHECK(header->tensors.size() <= gguf::kMaxTensors);
    for (const auto& t : header->tensors) {
        FUZZ_CHECK(gguf::typeSize(t.type).blockBytes > 0);
        FUZZ_CHECK(t.bytes <= fileBytes - header->dataOffset);
        FUZZ_CHECK(t.name.size() <= gguf::kMaxTensorNameBytes);
    }
    const std::string arch = header->strings.contains("general.architecture")
                                 ? header->strings.at("general.architecture")
                                 : std::string();
    uint64_t held = 0;
    for (const auto& t : header->tensors) held += sizeof(t) + t.name.size() + sizeof(uint64_t);
    for (const auto& [key, value] : header->numbers) {
        FUZZ_CHECK(gguf::keptKey(key, arch));
        held += key.size() + 8;
    }
    for (const auto& [key, value] : header->strings) {
        FUZZ_CHECK(value.size() <= gguf::kMaxKeptString);
        FUZZ_CHECK(gguf::keptKey(key, arch));
        held += key.size() + value.size();
    }
    for (const auto& [key, values] : header->arrays) {
        FUZZ_CHECK(values.size() <= gguf::kMaxKeptArray);
        FUZZ_CHECK(gguf::keptKey(key, arch));
        held += key.size() + 8 * values.size();
    }
    FUZZ_CHECK(held == header->keptBytes);
    FUZZ_CHECK(header->keptBytes <= gguf::kMaxKeptBytes);

    auto needs = modelserver::needsFromHeader(*header, fileBytes);
    const modelserver::ModelNeeds used = needs ? *needs : modelserver::conservativeNeeds(fileBytes);
    const int blocks = static_cast<int>(used.blockBytes.size());
    int previous = 0;
    for (uint64_t limit : {0ULL, 1ULL << 30, 3ULL << 30, 6ULL << 30, 11ULL << 30, 48ULL << 30, ~0ULL}) {
        for (uint64_t ctx : {2048ULL, 32768ULL}) {
            auto fit = modelserver::fitLayers(used, ctx, limit);
            (void)modelserver::describeFit(fit);
            if (used.known) {
                FUZZ_CHECK(fit.layers >= 0 && fit.layers <= blocks + 1);
                FUZZ_CHECK(fit.totalLayers == blocks + 1);
            } else {
                FUZZ_CHECK(fit.layers == 0 || fit.layers == modelserver::kAllLayers);
            }
            if (fit.layers > 0) {
                FUZZ_CHECK(fit.modelBytes <= limit && fit.cacheBytes <= limit - fit.modelBytes &&
                           fit.reserveBytes <= limit - fit.modelBytes - fit.cacheBytes);
            }
            if (ctx == 2048) {
                FUZZ_CHECK(fit.layers >= previous);
                previous = fit.layers;
            }
        }
    }
    return 0;
}

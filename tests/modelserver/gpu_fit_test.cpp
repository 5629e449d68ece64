// The decision on a Mac, table-tested: memory and the hub's files give the file (the variant
// choice), the context (the memory table) and the GPU layers (the fit of the file's own header
// into the working-set limit). Files are sparse files of the hub's real sizes whose headers
// carry Gemma 3n E4B's tensor table in that quantisation.
#include <gtest/gtest.h>

#include <map>

#include "app/modelserver/gguf_header.hpp"
#include "app/modelserver/gpu_fit.hpp"
#include "app/modelserver/host_facts.hpp"
#include "app/provisioning/variant_choice.hpp"
#include "gemma3n_gguf.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using modelserver::GpuFit;
using modelserver::ModelNeeds;
using testing::Gemma3nQuant;
using testing::GgufWriter;

constexpr uint64_t GiB = 1ULL << 30;
// Metal's recommendedMaxWorkingSetSize: 2/3 of the memory up to 32 GB, 3/4 above.
constexpr uint64_t limitFor(uint64_t memory) { return memory > 32 * GiB ? memory / 4 * 3 : memory / 3 * 2; }

struct HubFile {
    const char* name;
    uint64_t size;
    Gemma3nQuant quant;
};
// The sizes the hub lists for these files, as rounded there (F16's "13.7 GB" taken at its upper
// end, which its tensors need); UD-Q8_K_XL's is known only as "above 7 GiB": a stand-in.
constexpr Gemma3nQuant kQ6_K{GgufWriter::Q6_K, GgufWriter::Q6_K, GgufWriter::Q6_K, GgufWriter::Q6_K};
constexpr Gemma3nQuant kUD_Q4_K_XL{GgufWriter::Q4_K, GgufWriter::Q6_K, GgufWriter::Q8_0, GgufWriter::Q6_K};
constexpr Gemma3nQuant kUD_Q8_K_XL{GgufWriter::Q8_0, GgufWriter::F16, GgufWriter::F16, GgufWriter::Q8_0};
const HubFile kHub[] = {
    {"gemma-3n-E4B-it-F16.gguf", 13'749'000'000ULL, testing::kF16},
    {"gemma-3n-E4B-it-UD-Q8_K_XL.gguf", 9'000'000'000ULL, kUD_Q8_K_XL},
    {"gemma-3n-E4B-it-Q8_0.gguf", 7'350'000'000ULL, testing::kQ8_0},
    {"gemma-3n-E4B-it-Q6_K.gguf", 6'270'000'000ULL, kQ6_K},
    {"gemma-3n-E4B-it-UD-Q4_K_XL.gguf", 5'390'000'000ULL, kUD_Q4_K_XL},
    {"gemma-3n-E4B-it-Q4_K_M.gguf", 4'500'000'000ULL, testing::kQ4_K_M},
};

class MacDecision : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(testing::makeTempDir());
        for (const auto& f : kHub) {
            auto w = testing::gemma3nE4B({.quant = f.quant});
            std::string header = w.header();
            ASSERT_LE(header.size() + w.dataBytes(), f.size) << f.name;
            ASSERT_TRUE(testing::writeSparseModel(*dir_ + "/" + f.name, header, f.size));
        }
    }
    static void TearDownTestSuite() {
        testing::removeTree(*dir_);
        delete dir_;
    }

    static ModelNeeds needsOf(const std::string& name, uint64_t size) {
        int fd = ::open((*dir_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        auto header = gguf::readHeader(fd, size);
        ::close(fd);
        EXPECT_TRUE(header) << header.error().text();
        auto needs = header ? modelserver::needsFromHeader(*header, size) : Result<ModelNeeds>(fail("unread"));
        EXPECT_TRUE(needs) << needs.error().text();
        return needs ? *needs : modelserver::conservativeNeeds(size);
    }

    struct Decision {
        std::string file;
        int ctx = 0;
        GpuFit fit;
    };
    static Decision decide(uint64_t memory, uint64_t limit, std::vector<std::string> offered = {}) {
        std::map<std::string, uint64_t> sizes;
        for (const auto& f : kHub) sizes[f.name] = f.size;
        if (offered.empty()) {
            for (const auto& f : kHub) offered.push_back(f.name);
        }
        auto probe = [&](const std::string& f) -> Result<int64_t> { return static_cast<int64_t>(sizes.at(f)); };
        auto chosen = chooseVariant(static_cast<int64_t>(memory), offered, probe);
        EXPECT_TRUE(chosen);
        Decision d;
        d.file = chosen->first;
        d.ctx = hostfacts::ctxSizeForTotal(memory);
        d.fit = modelserver::fitLayers(needsOf(d.file, sizes.at(d.file)), static_cast<uint64_t>(d.ctx), limit);
        return d;
    }

    static std::string* dir_;
};
std::string* MacDecision::dir_ = nullptr;

TEST_F(MacDecision, EveryMacFromTheHubsFiles) {
    struct Row {
        uint64_t memory;
        const char* file;
        int ctx;
        const char* fit;
    };
    // 8 GB: nothing on the list is at most 4 GiB, so the smallest file; every Mac with 16 GB or
    // more: Q8_0, never F16 or UD-Q8_K_XL, whole on the GPU at the memory table's context.
    const Row rows[] = {
        {8 * GiB, "gemma-3n-E4B-it-Q4_K_M.gguf", 4096,
         "offloading 36 of 36 layers: model 2.8 GB + cache 0.1 GB + reserve 1.0 GB of 5.3 GB"},
        {16 * GiB, "gemma-3n-E4B-it-Q8_0.gguf", 16384,
         "offloading 36 of 36 layers: model 4.5 GB + cache 0.2 GB + reserve 1.0 GB of 10.7 GB"},
        {24 * GiB, "gemma-3n-E4B-it-Q8_0.gguf", 32768,
         "offloading 36 of 36 layers: model 4.5 GB + cache 0.3 GB + reserve 1.0 GB of 16.0 GB"},
        {32 * GiB, "gemma-3n-E4B-it-Q8_0.gguf", 32768,
         "offloading 36 of 36 layers: model 4.5 GB + cache 0.3 GB + reserve 1.0 GB of 21.3 GB"},
        {64 * GiB, "gemma-3n-E4B-it-Q8_0.gguf", 32768,
         "offloading 36 of 36 layers: model 4.5 GB + cache 0.3 GB + reserve 1.0 GB of 48.0 GB"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.memory / GiB);
        Decision d = decide(r.memory, limitFor(r.memory));
        EXPECT_EQ(d.file, r.file);
        EXPECT_EQ(d.ctx, r.ctx);
        EXPECT_EQ(d.fit.layers, 36);
        EXPECT_EQ(modelserver::describeFit(d.fit), r.fit);
        EXPECT_LE(d.fit.modelBytes + d.fit.cacheBytes + d.fit.reserveBytes, d.fit.limitBytes);
    }
}

TEST_F(MacDecision, ByteBoundaries) {
    const uint64_t q8 = 7'350'000'000ULL;
    {
        SCOPED_TRACE("memory: Q8_0 is chosen from the file's size plus 4 GiB on");
        EXPECT_EQ(decide(q8 + 4 * GiB, limitFor(q8 + 4 * GiB)).file, "gemma-3n-E4B-it-Q8_0.gguf");
        Decision below = decide(q8 + 4 * GiB - 1, limitFor(q8 + 4 * GiB - 1));
        EXPECT_EQ(below.file, "gemma-3n-E4B-it-Q6_K.gguf");
        EXPECT_EQ(below.ctx, 4096);
        EXPECT_EQ(below.fit.layers, 36);
        // 16- and 8-bit-XL files are chosen only when they are all there is, as the smallest.
        EXPECT_EQ(decide(64 * GiB, 48 * GiB, {kHub[0].name, kHub[1].name}).file, kHub[1].name);
    }
    {
        SCOPED_TRACE("limit: all layers at exactly their need, the output layer stays off one byte below");
        ModelNeeds needs = needsOf(kHub[2].name, q8);
        GpuFit all = modelserver::fitLayers(needs, 16384, 1000 * GiB);
        ASSERT_EQ(all.layers, 36);
        const uint64_t need = all.modelBytes + all.cacheBytes + all.reserveBytes;
        EXPECT_EQ(modelserver::fitLayers(needs, 16384, need).layers, 36);
        GpuFit less = modelserver::fitLayers(needs, 16384, need - 1);
        EXPECT_EQ(less.layers, 35);
        EXPECT_EQ(less.modelBytes, all.modelBytes - needs.outputBytes);
        // Blocks go from the last: the 35th needs blocks 1..34 and their cache on top of the reserve.
        GpuFit one = modelserver::fitLayers(needs, 16384, GiB + needs.blockBytes[34]);
        EXPECT_EQ(one.layers, 1);  // block 34 shares an earlier block's cache: no cache of its own
        EXPECT_EQ(one.cacheBytes, 0u);
        EXPECT_EQ(modelserver::fitLayers(needs, 16384, GiB + needs.blockBytes[34] - 1).layers, 0);
        EXPECT_EQ(modelserver::fitLayers(needs, 16384, GiB).layers, 0);
        EXPECT_EQ(modelserver::fitLayers(needs, 16384, 0).layers, 0);
    }
}

TEST_F(MacDecision, WhatDoesNotFitGetsTheMostLayersThatDo) {
    // F16 dropped on an 8 GB Mac: about 0.2 GB a block against 4.3 GB of room.
    ModelNeeds needs = needsOf(kHub[0].name, kHub[0].size);
    GpuFit fit = modelserver::fitLayers(needs, 4096, limitFor(8 * GiB));
    EXPECT_EQ(modelserver::describeFit(fit),
              "offloading 20 of 36 layers: model 4.2 GB + cache 0.0 GB + reserve 1.0 GB of 5.3 GB");
    EXPECT_GT(modelserver::fitLayers(needs, 4096, fit.limitBytes + GiB).layers, fit.layers);
    // On a 16 GB Mac it all fits.
    EXPECT_EQ(modelserver::fitLayers(needs, 16384, limitFor(16 * GiB)).layers, 36);
}

TEST(MacDecisionUnknownHeader, TheWholeFileAllOrNothing) {
    ModelNeeds needs = modelserver::conservativeNeeds(7'350'000'000ULL);
    GpuFit fits = modelserver::fitLayers(needs, 16384, 10 * GiB);
    EXPECT_EQ(fits.layers, modelserver::kAllLayers);
    EXPECT_EQ(modelserver::describeFit(fits),
              "offloading all layers: model 6.8 GB + cache 0.0 GB + reserve 1.0 GB of 10.0 GB");
    GpuFit none = modelserver::fitLayers(needs, 4096, 7 * GiB);
    EXPECT_EQ(none.layers, 0);
    EXPECT_EQ(modelserver::describeFit(none),
              "offloading 0 layers: model 0.0 GB + cache 0.0 GB + reserve 1.0 GB of 7.0 GB");
    // Below the reserve not even an empty model goes (the fuzzer's find).
    EXPECT_EQ(modelserver::fitLayers(modelserver::conservativeNeeds(0), 2048, GiB).layers, 0);
    ModelNeeds empty;
    empty.known = true;
    empty.blockBytes.assign(2, 0);
    empty.kvBytesPerCell.assign(2, 0);
    EXPECT_EQ(modelserver::fitLayers(empty, 2048, 0).layers, 0);
    EXPECT_EQ(modelserver::fitLayers(empty, 2048, GiB + 1).layers, 3);
    // Metal without a figure: 2/3 of the memory.
    EXPECT_EQ(modelserver::gpuLimitOrShare(0, 24 * GiB), 16 * GiB);
    EXPECT_EQ(modelserver::gpuLimitOrShare(5 * GiB, 24 * GiB), 5 * GiB);
}

}  // namespace
}  // namespace tolvar

// The GGUF header reader on headers written here: Gemma 3n E4B's real tensor table in sparse
// files, and the ways a header can lie or break off.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "app/modelserver/gguf_header.hpp"
#include "app/modelserver/gpu_fit.hpp"
#include "gemma3n_gguf.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using testing::GgufWriter;

Result<gguf::Header> readFile(const std::string& path, uint64_t size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open");
    auto h = gguf::readHeader(fd, size);
    ::close(fd);
    return h;
}

class GgufHeader : public ::testing::Test {
protected:
    void SetUp() override { dir_ = testing::makeTempDir(); }
    void TearDown() override { testing::removeTree(dir_); }
    std::string dir_;
};

TEST_F(GgufHeader, Gemma3nQ8_0InASparseFile) {
    // With the real vocabulary's 262144 strings: most of a real header's bytes, read through the
    // buffer and skipped.
    auto w = testing::gemma3nE4B({.quant = testing::kQ8_0, .vocabStrings = 262144});
    const std::string header = w.header();
    const uint64_t size = 7'350'000'000ULL;
    ASSERT_LT(header.size() + w.dataBytes(), size);
    const std::string path = dir_ + "/gemma-3n-E4B-it-Q8_0.gguf";
    ASSERT_TRUE(testing::writeSparseModel(path, header, size));

    auto h = readFile(path, size);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->version, 3u);
    EXPECT_EQ(h->strings.at("general.architecture"), "gemma3n");
    EXPECT_EQ(h->numbers.at("gemma3n.block_count"), 35);
    EXPECT_EQ(h->numbers.at("gemma3n.attention.sliding_window"), 512);
    EXPECT_FALSE(h->arrays.contains("tokenizer.ggml.tokens"));  // strings are skipped, not kept
    EXPECT_EQ(h->dataOffset, header.size());
    ASSERT_EQ(h->tensors.size(), 7u + 35u * 24u);
    auto bytesOf = [&](const std::string& name) -> uint64_t {
        for (const auto& t : h->tensors) {
            if (t.name == name) return t.bytes;
        }
        ADD_FAILURE() << name;
        return 0;
    };
    EXPECT_EQ(bytesOf("blk.0.ffn_gate.weight"), 2048ULL * 16384 / 32 * 34);
    EXPECT_EQ(bytesOf("blk.34.attn_norm.weight"), 2048ULL * 4);
    EXPECT_EQ(bytesOf("per_layer_token_embd.weight"), 8960ULL * 262144 / 32 * 34);
    EXPECT_EQ(bytesOf("blk.7.altup_predict_coef.weight"), 4ULL * 16 * 4);  // rows of 4: F32

    // What the launch makes of it: per-layer embeddings stay home, the tied output goes along.
    auto needs = modelserver::needsFromHeader(*h, size);
    ASSERT_TRUE(needs) << needs.error().text();
    ASSERT_EQ(needs->blockBytes.size(), 35u);
    uint64_t blocks = 0;
    for (uint64_t b : needs->blockBytes) blocks += b;
    EXPECT_EQ(needs->blockBytes[0], needs->blockBytes[34]);
    EXPECT_EQ(needs->outputBytes, bytesOf("token_embd.weight") + bytesOf("altup_proj.weight") * 2 +
                                      bytesOf("per_layer_model_proj.weight") + 256 * 4 + 2048 * 4);
    // Every tensor counted once, the tied output's copy standing for token_embd.
    uint64_t all = 0;
    for (const auto& t : h->tensors) all += t.bytes;
    EXPECT_EQ(blocks + needs->outputBytes + bytesOf("per_layer_token_embd.weight"), all);
    // 20 layers keep K and V (2 heads x (256 + 256) x 2 bytes a cell), 16 of them sliding.
    for (std::size_t il = 0; il < 35; ++il) {
        SCOPED_TRACE(il);
        EXPECT_EQ(needs->kvBytesPerCell[il], il < 20 ? 2048u : 0u);
        EXPECT_EQ(needs->sliding[il], il % 5 != 4);
    }
    // A sliding layer's cache: 4 slots x 512 + a 512 batch = 2560 cells, never above the context.
    EXPECT_EQ(modelserver::cacheCells(*needs, 0, 32768), 2560u);
    EXPECT_EQ(modelserver::cacheCells(*needs, 0, 2048), 2048u);
    EXPECT_EQ(modelserver::cacheCells(*needs, 4, 32768), 32768u);
}

TEST_F(GgufHeader, SlidingPatternArrayAndOwnOutputMatrix) {
    auto w = testing::gemma3nE4B({.quant = testing::kQ4_K_M, .slidingPatternArray = true, .ownOutput = true});
    const std::string header = w.header();
    const uint64_t size = header.size() + w.dataBytes();
    const std::string path = dir_ + "/m.gguf";
    ASSERT_TRUE(testing::writeSparseModel(path, header, size));
    auto h = readFile(path, size);
    ASSERT_TRUE(h) << h.error().text();
    ASSERT_EQ(h->arrays.at("gemma3n.attention.sliding_window_pattern").size(), 35u);
    auto needs = modelserver::needsFromHeader(*h, size);
    ASSERT_TRUE(needs);
    for (std::size_t il = 0; il < 35; ++il) EXPECT_EQ(needs->sliding[il], il % 5 != 4) << il;
    // The output matrix of its own is counted once; token_embd stays home.
    uint64_t output = 0;
    for (const auto& t : h->tensors) {
        if (t.name == "output.weight") output = t.bytes;
    }
    ASSERT_GT(output, 0u);
    EXPECT_LT(needs->outputBytes, output + (64u << 20));

    // One byte short of its last tensor: that tensor lies past the end.
    auto cut = readFile(path, size - 1);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "tensor blk.34.laurel_post_norm.weight lies past the end of the file");
}

// The most a header may be, made of what the fit never reads: 65,000 keys, each an array of 4,096
// bytes, and the architecture named last, behind all of them. The reader reads it all (twice:
// once for the architecture) and keeps the architecture alone; it does not hold the arrays, as
// 64-bit numbers or otherwise. Measured in a child process of its own, so nothing this test
// program did before counts.
TEST_F(GgufHeader, AQuarterGibibyteOfByteArraysKeepsOnlyWhatTheFitReads) {
    const std::string path = dir_ + "/arrays.gguf";
    constexpr uint64_t kKeys = 65000, kElements = 4096;
    uint64_t size = 0;
    {
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        auto put = [&](const std::string& bytes) {
            ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            size += bytes.size();
        };
        std::string batch = "GGUF";
        auto raw = [&](auto v) { batch.append(reinterpret_cast<const char*>(&v), sizeof v); };
        auto str = [&](const std::string& text) {
            raw(static_cast<uint64_t>(text.size()));
            batch += text;
        };
        raw(uint32_t{3});            // version
        raw(uint64_t{0});            // tensors
        raw(uint64_t{kKeys + 1});    // keys
        for (uint64_t i = 0; i < kKeys; ++i) {
            char key[16];
            std::snprintf(key, sizeof key, "k%05llu", static_cast<unsigned long long>(i));
            str(key);
            raw(uint32_t{9});  // an array
            raw(uint32_t{0});  // of u8
            raw(kElements);
            batch.append(kElements, static_cast<char>(i));
            if (batch.size() > (1u << 20)) {
                put(batch);
                if (::testing::Test::HasFatalFailure()) break;
                batch.clear();
            }
        }
        str("general.architecture");
        raw(uint32_t{8});  // a string
        str("llama");
        batch.resize(batch.size() + (32 - (size + batch.size()) % 32) % 32, '\0');  // the data's alignment
        put(batch);
        ::close(fd);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    ASSERT_GT(size, 255ULL << 20);
    ASSERT_LE(size, gguf::kMaxHeaderBytes);

    // The child reports whether the header read, what it counted and how much its peak
    // resident memory grew while it read.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto peak = [] {
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
#ifdef __APPLE__
            return static_cast<uint64_t>(usage.ru_maxrss);  // bytes
#else
            return static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // KiB
#endif
        };
        const uint64_t before = peak();
        auto h = readFile(path, size);
        uint64_t out[4] = {h ? 1u : 0u, h ? h->keptBytes : 0, peak() - before,
                           h ? h->numbers.size() + h->strings.size() + h->arrays.size() : 0};
        std::string error = h ? "" : h.error().text();
        (void)!::write(report[1], out, sizeof out);
        (void)!::write(report[1], error.data(), error.size());
        ::_exit(0);
    }
    ::close(report[1]);
    uint64_t in[4] = {};
    ASSERT_EQ(::read(report[0], in, sizeof in), static_cast<ssize_t>(sizeof in));
    char error[512] = {};
    (void)!::read(report[0], error, sizeof error - 1);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(in[0], 1u) << "the header did not read: " << error;
    EXPECT_EQ(in[1], std::string("general.architecture").size() + std::string("llama").size());
    EXPECT_EQ(in[3], 1u);  // general.architecture alone
    // A 64 KiB read buffer and the key being read; before, every array was kept: some 2 GiB.
    EXPECT_LT(in[2], 64u << 20) << "peak resident memory grew by " << (in[2] >> 20) << " MiB";
}

// Only what the fit reads is kept, whichever architecture the header names and wherever it
// names it; a key it repeats is kept once.
TEST(GgufHeaderKeeps, TheFitsKeysOfTheNamedArchitectureAlone) {
    GgufWriter w;
    w.kvU32("llama.block_count", 7);       // before the architecture is named
    w.kvU32("gemma3n.block_count", 35);    // another architecture's
    w.kvU32("llama.context_length", 4096);  // not read by the fit
    w.kvStr("general.name", "Llama");
    w.kvBools("llama.attention.sliding_window_pattern", {true, false});
    w.kvStr("general.architecture", "llama");
    w.kvU32("llama.block_count", 2);  // the same key again: this value stays
    w.kvU32("general.alignment", 32);
    auto text = w.header();
    auto h = gguf::parseHeader(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->numbers, (std::map<std::string, int64_t>{{"general.alignment", 32}, {"llama.block_count", 2}}));
    EXPECT_EQ(h->strings, (std::map<std::string, std::string>{{"general.architecture", "llama"}}));
    EXPECT_EQ(h->arrays,
              (std::map<std::string, std::vector<int64_t>>{{"llama.attention.sliding_window_pattern", {1, 0}}}));
    const std::size_t keys = std::string("general.alignment").size() + std::string("llama.block_count").size() +
                             std::string("general.architecture").size() +
                             std::string("llama.attention.sliding_window_pattern").size();
    EXPECT_EQ(h->keptBytes, keys + 8 + 8 + std::string("llama").size() + 2 * 8);
}

// A visitor sees each text once, in the header's order, whether the reader keeps it or not; what
// the reader keeps is what it keeps without one.
TEST(GgufHeaderTexts, EachTextIsShownOnceInOrderAndNothingMoreIsKept) {
    GgufWriter w;
    w.kvStr("general.architecture", "llama");
    w.kvStr("general.name", "Llama\nTwo");
    w.kvU32("llama.block_count", 2);
    w.kvStrs("tokenizer.ggml.tokens", {"<bos>", "\n\n", ""});
    w.kvF32("llama.rope.freq_base", 1e4f);
    w.tensor("output_norm.weight", {64}, GgufWriter::F32);
    const std::string text = w.header() + std::string(w.dataBytes(), '\0');
    const auto bytes = std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size());

    using K = gguf::TextKind;
    std::vector<std::tuple<K, std::string, std::string>> seen;
    auto h = gguf::parseHeader(bytes, [&](K kind, std::string_view key, std::string_view t) -> Status {
        seen.emplace_back(kind, key, t);
        return {};
    });
    ASSERT_TRUE(h) << h.error().text();
    const std::vector<std::tuple<K, std::string, std::string>> expected = {
        {K::Key, "general.architecture", "general.architecture"},
        {K::Value, "general.architecture", "llama"},
        {K::Key, "general.name", "general.name"},
        {K::Value, "general.name", "Llama\nTwo"},
        {K::Key, "llama.block_count", "llama.block_count"},
        {K::Key, "tokenizer.ggml.tokens", "tokenizer.ggml.tokens"},
        {K::Value, "tokenizer.ggml.tokens", "<bos>"},
        {K::Value, "tokenizer.ggml.tokens", "\n\n"},
        {K::Value, "tokenizer.ggml.tokens", ""},
        {K::Key, "llama.rope.freq_base", "llama.rope.freq_base"},
        {K::TensorName, "", "output_norm.weight"},
    };
    EXPECT_EQ(seen, expected);
    auto plain = gguf::parseHeader(bytes);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(h->keptBytes, plain->keptBytes);
    EXPECT_EQ(h->strings, (std::map<std::string, std::string>{{"general.architecture", "llama"}}));
}

// A visitor's error ends the reading there; a string longer than a visitor is shown ends it too,
// and only with a visitor.
TEST(GgufHeaderTexts, TheVisitorsErrorAndAStringPastItsLimitEndTheReading) {
    auto header = [](uint64_t nameBytes) {
        GgufWriter w;
        w.kvStr("general.architecture", "llama");
        w.kvStr("general.name", std::string(nameBytes, 'n'));
        w.kvStr("general.license", "none");
        return w.header();
    };
    auto parse = [](const std::string& text, const gguf::TextVisitor& visit) {
        return gguf::parseHeader(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()), visit);
    };

    std::vector<std::string> keys;
    auto stopAtName = [&](gguf::TextKind kind, std::string_view key, std::string_view) -> Status {
        if (kind == gguf::TextKind::Key) keys.emplace_back(key);
        if (kind == gguf::TextKind::Value && key == "general.name") return fail("not this name");
        return {};
    };
    auto stopped = parse(header(4), stopAtName);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "not this name");
    EXPECT_EQ(keys, (std::vector<std::string>{"general.architecture", "general.name"}));

    uint64_t longest = 0;
    auto measure = [&](gguf::TextKind, std::string_view, std::string_view t) -> Status {
        longest = std::max<uint64_t>(longest, t.size());
        return {};
    };
    auto atLimit = parse(header(gguf::kMaxVisitedString), measure);
    ASSERT_TRUE(atLimit) << atLimit.error().text();
    EXPECT_EQ(longest, gguf::kMaxVisitedString);
    const std::string past = header(gguf::kMaxVisitedString + 1);
    auto tooLong = parse(past, measure);
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().text(),
              "metadata \"general.name\" holds a string of 1048577 bytes, more than the 1 MiB this reader looks at");
    EXPECT_TRUE(parse(past, {}));
}

// Small headers that break or lie in one place each.
std::string smallHeader(const std::function<void(GgufWriter&)>& extra, uint64_t tensorCount, uint64_t keyCount,
                        uint32_t version = 3) {
    GgufWriter w;
    extra(w);
    std::string body = w.header();  // "GGUF", version 3, zero counts, body, padding
    std::string out = "GGUF";
    out.append(reinterpret_cast<const char*>(&version), 4);
    out.append(reinterpret_cast<const char*>(&tensorCount), 8);
    out.append(reinterpret_cast<const char*>(&keyCount), 8);
    out += body.substr(24);
    return out;
}

TEST(GgufHeaderBadInput, EachLieGivesAClearErrorAndNoCrash) {
    auto u32 = [](GgufWriter& w, uint32_t v) { w.u32(v); };
    auto u64 = [](GgufWriter& w, uint64_t v) { w.u64(v); };
    auto key = [&](GgufWriter& w, const std::string& k, uint32_t type) {
        w.str(k);
        u32(w, type);
    };
    auto tensorInfo = [&](GgufWriter& w, const std::string& name, std::vector<uint64_t> ne, uint32_t type,
                          uint64_t offset) {
        w.str(name);
        u32(w, static_cast<uint32_t>(ne.size()));
        for (auto n : ne) u64(w, n);
        u32(w, type);
        u64(w, offset);
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // beginning of the error text
    };
    const uint64_t huge = ~0ULL;
    std::vector<Case> cases = {
        {"empty", "", "not a GGUF file"},
        {"other magic", "GGML" + std::string(20, '\0'), "not a GGUF file"},
        {"version 1", smallHeader([](GgufWriter&) {}, 0, 0, 1), "GGUF version 1 is not supported"},
        {"cut in the counts", std::string("GGUF\3\0\0\0\1\0", 10), "the file ends at byte 10 inside the header"},
        {"tensor count past every limit", smallHeader([](GgufWriter&) {}, huge, 0),
         "18446744073709551615 tensors are more than this reader takes"},
        {"key count past every limit", smallHeader([](GgufWriter&) {}, 0, 1ULL << 40),
         "1099511627776 metadata entries are more than this reader takes"},
        {"more keys than the file holds", smallHeader([](GgufWriter&) {}, 0, 3), "the file ends at byte"},
        {"key length of 2^64-1", smallHeader([&](GgufWriter& w) { u64(w, huge); }, 0, 1),
         "metadata key 0 is too long"},
        {"string value longer than the file",
         smallHeader([&](GgufWriter& w) { key(w, "general.name", 8); u64(w, 1ULL << 62); }, 0, 1),
         "the file ends at byte"},
        {"unknown value type", smallHeader([&](GgufWriter& w) { key(w, "k", 13); }, 0, 1),
         "metadata \"k\" has unknown value type 13"},
        {"array whose byte count overflows",
         smallHeader([&](GgufWriter& w) { key(w, "a", 9); u32(w, 10); u64(w, 1ULL << 62); }, 0, 1),
         "metadata \"a\" overflows"},
        {"array of 2^62 strings, none there",
         smallHeader([&](GgufWriter& w) { key(w, "t", 9); u32(w, 8); u64(w, 1ULL << 62); }, 0, 1),
         "the file ends at byte"},
        {"array of arrays", smallHeader([&](GgufWriter& w) { key(w, "n", 9); u32(w, 9); u64(w, 1); }, 0, 1),
         "metadata \"n\" is an array of arrays"},
        {"tensor name of 64 bytes",
         smallHeader([&](GgufWriter& w) { tensorInfo(w, std::string(64, 'x'), {32}, 0, 0); }, 1, 0),
         "tensor 0 has a name longer than 63 bytes"},
        {"five dimensions", smallHeader([&](GgufWriter& w) { tensorInfo(w, "t", {1, 1, 1, 1, 1}, 0, 0); }, 1, 0),
         "tensor t has 5 dimensions"},
        {"unknown ggml type", smallHeader([&](GgufWriter& w) { tensorInfo(w, "t", {32}, 4, 0); }, 1, 0),
         "tensor t has unknown type 4"},
        {"rows that do not divide into blocks",
         smallHeader([&](GgufWriter& w) { tensorInfo(w, "t", {33}, 8, 0); }, 1, 0),
         "tensor t does not divide into blocks of its type"},
        {"shape whose size overflows",
         smallHeader([&](GgufWriter& w) { tensorInfo(w, "t", {1ULL << 40, 1ULL << 40}, 0, 0); }, 1, 0),
         "tensor t is larger than any file"},
        {"negative dimension", smallHeader([&](GgufWriter& w) { tensorInfo(w, "t", {huge}, 0, 0); }, 1, 0),
         "tensor t has a negative dimension"},
        {"data past the end", smallHeader([&](GgufWriter& w) { tensorInfo(w, "t", {1024}, 0, 0); }, 1, 0),
         "tensor t lies past the end of the file"},
        {"offset that would wrap around",
         smallHeader([&](GgufWriter& w) { tensorInfo(w, "t", {8}, 0, huge - 31); }, 1, 0),
         "tensor t lies past the end of the file"},
        {"unaligned offset", smallHeader([&](GgufWriter& w) { tensorInfo(w, "t", {1}, 0, 4); }, 1, 0),
         "tensor t is not aligned"},
        {"alignment not a power of two",
         smallHeader([&](GgufWriter& w) { key(w, "general.alignment", 4); u32(w, 24); }, 0, 1),
         "general.alignment 24 is not a power of two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = std::span(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
        auto h = gguf::parseHeader(bytes);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().text().rfind(c.error, 0), 0u) << h.error().text();
    }
}

TEST(GgufHeaderBadInput, HeadersThatReadButCannotSizeTheModel) {
    auto needsOf = [](const std::function<void(GgufWriter&)>& build) {
        GgufWriter w;
        build(w);
        auto text = w.header() + std::string(w.dataBytes(), '\0');
        auto h = gguf::parseHeader(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
        EXPECT_TRUE(h);
        return h ? modelserver::needsFromHeader(*h, text.size()) : Result<modelserver::ModelNeeds>(fail("unread"));
    };
    const std::pair<const char*, std::function<void(GgufWriter&)>> cases[] = {
        {"the header names no architecture", [](GgufWriter&) {}},
        {"the header gives no usable gemma3n.block_count",
         [](GgufWriter& w) { w.kvStr("general.architecture", "gemma3n"); }},
        {"the header gives no usable gemma3n.block_count",
         [](GgufWriter& w) {
             w.kvStr("general.architecture", "gemma3n");
             w.kvU32("gemma3n.block_count", 100000);
         }},
        {"the header gives no usable attention shape for layer 0",
         [](GgufWriter& w) {
             w.kvStr("general.architecture", "gemma3n");
             w.kvU32("gemma3n.block_count", 2);
         }},
        {"tensor blk.2.attn_q.weight belongs to a block the model does not have",
         [](GgufWriter& w) {
             w.kvStr("general.architecture", "llama");
             w.kvU32("llama.block_count", 2);
             w.tensor("blk.2.attn_q.weight", {32}, GgufWriter::F32);
         }},
    };
    for (const auto& [error, build] : cases) {
        SCOPED_TRACE(error);
        auto needs = needsOf(build);
        ASSERT_FALSE(needs);
        EXPECT_EQ(needs.error().text(), error);
    }
}

}  // namespace
}  // namespace tolvar

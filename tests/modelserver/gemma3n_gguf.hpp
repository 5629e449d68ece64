#pragma once
// GGUF headers written by the tests: Gemma 3n E4B's metadata and tensor table with the tensor
// names and shapes llama.cpp loads (35 blocks, 2048 wide, 16384-wide feed-forward, 262144-token
// vocabulary, per-layer embeddings 35 x 256), in the quantisations the hub offers. The file is
// sparse: the header, then a hole up to the file's size, so a 13.7 GB model costs a few MB.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tolvar::testing {

// A GGUF header under construction, little-endian, version 3.
class GgufWriter {
public:
    enum : uint32_t { F32 = 0, F16 = 1, Q4_0 = 2, Q8_0 = 8, Q4_K = 12, Q6_K = 14, BF16 = 30 };

    void u32(uint32_t v) { raw(&v, 4); }
    void u64(uint64_t v) { raw(&v, 8); }
    void str(const std::string& s) {
        u64(s.size());
        body_ += s;
    }
    void raw(const void* p, std::size_t n) { body_.append(static_cast<const char*>(p), n); }

    void kvU32(const std::string& key, uint32_t v) {
        ++keys_;
        str(key);
        u32(4);
        u32(v);
    }
    void kvStr(const std::string& key, const std::string& v) {
        ++keys_;
        str(key);
        u32(8);
        str(v);
    }
    void kvF32(const std::string& key, float v) {
        ++keys_;
        str(key);
        u32(6);
        raw(&v, 4);
    }
    void kvBools(const std::string& key, const std::vector<bool>& v) {
        ++keys_;
        str(key);
        u32(9);
        u32(7);
        u64(v.size());
        for (bool b : v) body_ += static_cast<char>(b ? 1 : 0);
    }
    void kvStrs(const std::string& key, const std::vector<std::string>& v) {
        ++keys_;
        str(key);
        u32(9);
        u32(8);
        u64(v.size());
        for (const auto& s : v) str(s);
    }
    // A tokenizer-like array of `n` short strings.
    void kvTokens(const std::string& key, std::size_t n) {
        ++keys_;
        str(key);
        u32(9);
        u32(8);
        u64(n);
        for (std::size_t i = 0; i < n; ++i) str("tok" + std::to_string(i));
    }

    // A tensor of ggml `type` with dimensions `ne`; its data follows the previous one's.
    void tensor(const std::string& name, std::vector<uint64_t> ne, uint32_t type) {
        uint64_t blockBytes = 4, blockElems = 1;
        switch (type) {
            case F16: case BF16: blockBytes = 2; break;
            case Q4_0: blockBytes = 18; blockElems = 32; break;
            case Q8_0: blockBytes = 34; blockElems = 32; break;
            case Q4_K: blockBytes = 144; blockElems = 256; break;
            case Q6_K: blockBytes = 210; blockElems = 256; break;
            default: break;
        }
        uint64_t bytes = ne[0] / blockElems * blockBytes;
        for (std::size_t d = 1; d < ne.size(); ++d) bytes *= ne[d];
        Tensor t{name, ne, type, offset_};
        list_.push_back(t);
        offset_ += (bytes + 31) / 32 * 32;
        dataBytes_ = offset_;
    }

    // The whole header: magic, counts, metadata, tensor table, padding to 32.
    std::string header() const {
        std::string out = "GGUF";
        auto put = [&](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); };
        uint32_t version = 3;
        uint64_t tensorCount = list_.size(), keyCount = keys_;
        put(&version, 4);
        put(&tensorCount, 8);
        put(&keyCount, 8);
        out += body_;
        for (const auto& t : list_) {
            uint64_t len = t.name.size();
            put(&len, 8);
            out += t.name;
            uint32_t dims = static_cast<uint32_t>(t.ne.size());
            put(&dims, 4);
            for (uint64_t n : t.ne) put(&n, 8);
            put(&t.type, 4);
            put(&t.offset, 8);
        }
        out.resize((out.size() + 31) / 32 * 32, '\0');
        return out;
    }
    // Bytes of tensor data the table describes.
    uint64_t dataBytes() const { return dataBytes_; }

private:
    struct Tensor {
        std::string name;
        std::vector<uint64_t> ne;
        uint32_t type;
        uint64_t offset;
    };
    std::string body_;
    std::vector<Tensor> list_;
    uint64_t keys_ = 0;
    uint64_t offset_ = 0;
    uint64_t dataBytes_ = 0;
};

// How a quantisation stores Gemma 3n's tensors: the type of the big matrices, of the two that
// llama.cpp's K-quant mixes keep finer (attn_v, ffn_down), and of the two embedding tables.
// A matrix whose rows do not divide into the type's blocks falls back to F32, as small ones do.
struct Gemma3nQuant {
    uint32_t matrices;
    uint32_t finer;
    uint32_t tokenEmbd;
    uint32_t perLayerEmbd;
};
inline constexpr Gemma3nQuant kQ8_0{GgufWriter::Q8_0, GgufWriter::Q8_0, GgufWriter::Q8_0, GgufWriter::Q8_0};
inline constexpr Gemma3nQuant kQ4_K_M{GgufWriter::Q4_K, GgufWriter::Q6_K, GgufWriter::Q6_K, GgufWriter::Q4_K};
inline constexpr Gemma3nQuant kF16{GgufWriter::F16, GgufWriter::F16, GgufWriter::F16, GgufWriter::F16};

struct Gemma3nOptions {
    Gemma3nQuant quant = kQ8_0;
    std::size_t vocabStrings = 0;  // tokenizer strings written (0: none; the real file has 262144)
    bool slidingPatternArray = false;  // the pattern as a bool array instead of the default period
    bool ownOutput = false;            // an output.weight of its own instead of the tied embeddings
};

inline GgufWriter gemma3nE4B(const Gemma3nOptions& o = {}) {
    constexpr uint64_t embd = 2048, ff = 16384, vocab = 262144, layers = 35, altup = 4, altupEmbd = 256,
                       laurel = 64, headDim = 256, heads = 8, kvHeads = 2;
    GgufWriter w;
    w.kvStr("general.architecture", "gemma3n");
    w.kvStr("general.name", "Gemma-3N-E4B-It");
    w.kvU32("general.alignment", 32);
    w.kvU32("gemma3n.block_count", layers);
    w.kvU32("gemma3n.context_length", 32768);
    w.kvU32("gemma3n.embedding_length", embd);
    w.kvU32("gemma3n.feed_forward_length", ff);
    w.kvU32("gemma3n.attention.head_count", heads);
    w.kvU32("gemma3n.attention.head_count_kv", kvHeads);
    w.kvU32("gemma3n.attention.key_length", headDim);
    w.kvU32("gemma3n.attention.value_length", headDim);
    w.kvU32("gemma3n.attention.sliding_window", 512);
    w.kvU32("gemma3n.attention.shared_kv_layers", 15);
    w.kvF32("gemma3n.attention.layer_norm_rms_epsilon", 1e-6f);
    w.kvU32("gemma3n.altup.num_inputs", altup);
    w.kvU32("gemma3n.embedding_length_per_layer_input", altupEmbd);
    if (o.slidingPatternArray) {
        std::vector<bool> pattern;
        for (uint64_t il = 0; il < layers; ++il) pattern.push_back(il % 5 != 4);
        w.kvBools("gemma3n.attention.sliding_window_pattern", pattern);
    }
    w.kvStr("tokenizer.ggml.model", "llama");
    if (o.vocabStrings > 0) w.kvTokens("tokenizer.ggml.tokens", o.vocabStrings);

    auto matrix = [&](uint32_t type, uint64_t ne0) {
        uint64_t blocks = type == GgufWriter::Q4_K || type == GgufWriter::Q6_K ? 256
                          : type == GgufWriter::Q8_0                             ? 32
                                                                                 : 1;
        return ne0 % blocks == 0 ? type : GgufWriter::F32;
    };
    const auto& q = o.quant;
    w.tensor("token_embd.weight", {embd, vocab}, q.tokenEmbd);
    w.tensor("per_layer_token_embd.weight", {altupEmbd * layers, vocab}, q.perLayerEmbd);
    w.tensor("altup_proj.weight", {embd, embd, altup - 1}, matrix(q.matrices, embd));
    w.tensor("altup_unembd_proj.weight", {embd, embd, altup - 1}, matrix(q.matrices, embd));
    w.tensor("per_layer_model_proj.weight", {embd, altupEmbd * layers}, matrix(q.matrices, embd));
    w.tensor("per_layer_proj_norm.weight", {altupEmbd}, GgufWriter::F32);
    w.tensor("output_norm.weight", {embd}, GgufWriter::F32);
    if (o.ownOutput) w.tensor("output.weight", {embd, vocab}, q.tokenEmbd);
    for (uint64_t il = 0; il < layers; ++il) {
        const std::string b = "blk." + std::to_string(il) + ".";
        w.tensor(b + "attn_norm.weight", {embd}, GgufWriter::F32);
        w.tensor(b + "attn_q.weight", {embd, headDim * heads}, matrix(q.matrices, embd));
        w.tensor(b + "attn_k.weight", {embd, headDim * kvHeads}, matrix(q.matrices, embd));
        w.tensor(b + "attn_v.weight", {embd, headDim * kvHeads}, matrix(q.finer, embd));
        w.tensor(b + "attn_output.weight", {headDim * heads, embd}, matrix(q.matrices, headDim * heads));
        w.tensor(b + "attn_q_norm.weight", {headDim}, GgufWriter::F32);
        w.tensor(b + "attn_k_norm.weight", {headDim}, GgufWriter::F32);
        w.tensor(b + "post_attention_norm.weight", {embd}, GgufWriter::F32);
        w.tensor(b + "ffn_norm.weight", {embd}, GgufWriter::F32);
        w.tensor(b + "ffn_gate.weight", {embd, ff}, matrix(q.matrices, embd));
        w.tensor(b + "ffn_up.weight", {embd, ff}, matrix(q.matrices, embd));
        w.tensor(b + "ffn_down.weight", {ff, embd}, matrix(q.finer, ff));
        w.tensor(b + "post_ffw_norm.weight", {embd}, GgufWriter::F32);
        w.tensor(b + "inp_gate.weight", {embd, altupEmbd}, matrix(q.matrices, embd));
        w.tensor(b + "proj.weight", {altupEmbd, embd}, matrix(q.matrices, altupEmbd));
        w.tensor(b + "post_norm.weight", {embd}, GgufWriter::F32);
        w.tensor(b + "altup_correct_coef.weight", {altup, altup}, GgufWriter::F32);
        w.tensor(b + "altup_correct_scale.weight", {embd}, GgufWriter::F32);
        w.tensor(b + "altup_predict_coef.weight", {altup, altup * altup}, GgufWriter::F32);
        w.tensor(b + "altup_router.weight", {embd, altup}, matrix(q.matrices, embd));
        w.tensor(b + "altup_router_norm.weight", {embd}, GgufWriter::F32);
        w.tensor(b + "laurel_l.weight", {embd, laurel}, matrix(q.matrices, embd));
        w.tensor(b + "laurel_r.weight", {laurel, embd}, matrix(q.matrices, laurel));
        w.tensor(b + "laurel_post_norm.weight", {embd}, GgufWriter::F32);
    }
    return w;
}

// Writes `header` at the start of `path` and makes the file `size` bytes long, the rest a hole.
inline bool writeSparseModel(const std::string& path, const std::string& header, uint64_t size) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size()) &&
              ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace tolvar::testing

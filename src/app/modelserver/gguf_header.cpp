#include "app/modelserver/gguf_header.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

namespace tolvar::gguf {
namespace {

enum ValueType : uint32_t {
    U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7,
    String = 8, Array = 9, U64 = 10, I64 = 11, F64 = 12,
};

// Size of a fixed-size value type; 0 for strings, arrays and unknown types.
uint64_t fixedSize(uint32_t type) {
    switch (type) {
        case U8: case I8: case Bool: return 1;
        case U16: case I16: return 2;
        case U32: case I32: case F32: return 4;
        case U64: case I64: case F64: return 8;
        default: return 0;
    }
}

bool isInteger(uint32_t type) {
    return type == U8 || type == I8 || type == U16 || type == I16 || type == U32 || type == I32 || type == U64 ||
           type == I64 || type == Bool;
}

// Sequential reading of the header from a file (pread through a small buffer) or from memory.
// Every read is bounded by the file's end and by kMaxHeaderBytes, so a lying length fails here
// instead of allocating or looping.
class Cursor {
public:
    Cursor(int fd, uint64_t size) : fd_(fd), size_(size) {}
    Cursor(std::span<const unsigned char> start, uint64_t size) : mem_(start), size_(size) {}

    uint64_t pos() const { return pos_; }
    // Back to a place already read.
    void seek(uint64_t pos) { pos_ = pos; }

    Status read(void* out, uint64_t n) {
        if (auto room = check(n); !room) return room;
        auto* dst = static_cast<unsigned char*>(out);
        while (n > 0) {
            if (fd_ < 0) {
                std::memcpy(dst, mem_.data() + pos_, n);
                pos_ += n;
                return {};
            }
            if (pos_ < bufStart_ || pos_ >= bufStart_ + bufLen_) {
                if (auto filled = fill(); !filled) return filled;
            }
            uint64_t take = std::min<uint64_t>(n, bufStart_ + bufLen_ - pos_);
            std::memcpy(dst, buf_.data() + (pos_ - bufStart_), take);
            dst += take;
            pos_ += take;
            n -= take;
        }
        return {};
    }

    Status skip(uint64_t n) {
        if (auto room = check(n); !room) return room;
        pos_ += n;
        return {};
    }

    template <class T>
    Result<T> value() {
        T v{};
        if (auto ok = read(&v, sizeof v); !ok) return std::unexpected(ok.error());
        return v;  // GGUF is little-endian, as every machine this runs on
    }

    // A string: kept when at most `keep` bytes long, otherwise skipped, or with `mustFit` left
    // where it is (the caller fails); `kept` says which.
    Result<std::string> string(uint64_t keep, bool& kept, bool mustFit = false) {
        auto len = value<uint64_t>();
        if (!len) return std::unexpected(len.error());
        kept = *len <= keep;
        if (!kept && mustFit) return std::string();
        if (!kept) {
            if (auto s = skip(*len); !s) return std::unexpected(s.error());
            return std::string();
        }
        std::string out(*len, '\0');
        if (auto ok = read(out.data(), *len); !ok) return std::unexpected(ok.error());
        return out;
    }

    // The next `n` bytes as a text, in a buffer of the cursor's own that the next call reuses.
    Result<std::string_view> text(uint64_t n) {
        if (auto room = check(n); !room) return std::unexpected(room.error());
        scratch_.resize(static_cast<std::size_t>(n));
        if (auto ok = read(scratch_.data(), n); !ok) return std::unexpected(ok.error());
        return std::string_view(scratch_);
    }

private:
    Status check(uint64_t n) const {
        if (n > size_ - pos_) return fail("the file ends at byte " + std::to_string(size_) + " inside the header");
        if (pos_ + n > kMaxHeaderBytes)
            return fail("the header is longer than " + std::to_string(kMaxHeaderBytes >> 20) + " MiB");
        if (fd_ < 0 && pos_ + n > mem_.size()) return fail("the header goes on past the bytes read");
        return {};
    }

    Status fill() {
        ssize_t got;
        do {
            got = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(pos_));
        } while (got < 0 && errno == EINTR);
        if (got < 0) return fail(std::string("read: ") + std::strerror(errno));
        if (got == 0) return fail("the file ends at byte " + std::to_string(pos_) + " inside the header");
        bufStart_ = pos_;
        bufLen_ = static_cast<uint64_t>(got);
        return {};
    }

    int fd_ = -1;
    std::span<const unsigned char> mem_;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
    std::array<unsigned char, 65536> buf_{};
    uint64_t bufStart_ = 0, bufLen_ = 0;
    std::string scratch_;  // a visited text; never longer than kMaxVisitedString
};

// An integer or boolean value; nullopt for an unsigned one above INT64_MAX, which nothing the
// launch reads can be.
Result<std::optional<int64_t>> integer(Cursor& in, uint32_t type) {
    auto as = [&]<class T>(T) -> Result<std::optional<int64_t>> {
        auto v = in.value<T>();
        if (!v) return std::unexpected(v.error());
        if constexpr (std::is_same_v<T, uint64_t>) {
            if (*v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        }
        return static_cast<int64_t>(*v);
    };
    switch (type) {
        case U8: return as(uint8_t{});
        case I8: return as(int8_t{});
        case Bool: {
            auto v = as(uint8_t{});
            if (v && *v) **v = **v != 0;
            return v;
        }
        case U16: return as(uint16_t{});
        case I16: return as(int16_t{});
        case U32: return as(uint32_t{});
        case I32: return as(int32_t{});
        case U64: return as(uint64_t{});
        case I64: return as(int64_t{});
        default: return fail("not an integer");
    }
}

uint64_t bytesOf(int64_t) { return 8; }
uint64_t bytesOf(const std::string& s) { return s.size(); }
uint64_t bytesOf(const std::vector<int64_t>& v) { return 8 * v.size(); }

// Kept entries are counted as they are stored; a key the header repeats replaces its earlier
// value, and its count with it.
template <class Map, class Value>
void keep(Header& h, Map& map, const std::string& key, Value value) {
    auto [it, inserted] = map.try_emplace(key);
    if (inserted) {
        h.keptBytes += key.size();
    } else {
        h.keptBytes -= bytesOf(it->second);
    }
    h.keptBytes += bytesOf(value);
    it->second = std::move(value);
}

// A string value of `key`: kept in `h` when `h` is given and it is short enough, shown to `visit`
// when given, otherwise read past.
Status readString(Cursor& in, Header* h, const TextVisitor* visit, const std::string& key) {
    auto len = in.value<uint64_t>();
    if (!len) return std::unexpected(len.error());
    const bool kept = h && *len <= kMaxKeptString;
    if (!kept && !visit) return in.skip(*len);
    if (*len > kMaxVisitedString) {
        return fail("metadata \"" + key + "\" holds a string of " + std::to_string(*len) + " bytes, more than the " +
                    std::to_string(kMaxVisitedString >> 20) + " MiB this reader looks at");
    }
    auto text = in.text(*len);
    if (!text) return std::unexpected(text.error());
    if (visit) {
        if (auto ok = (*visit)(TextKind::Value, key, *text); !ok) return ok;
    }
    if (kept) keep(*h, h->strings, key, std::string(*text));
    return {};
}

// One metadata value of `type` for `key`: kept in `h` when `h` is given and it is of a kind the
// fit reads, otherwise read past, its strings shown to `visit` when given. Either way it is
// checked the same, so what a header may hold does not depend on which keys the reader keeps.
Status readValue(Cursor& in, Header* h, const TextVisitor* visit, const std::string& key, uint32_t type) {
    if (isInteger(type)) {
        auto v = integer(in, type);
        if (!v) return std::unexpected(v.error());
        if (h && *v) keep(*h, h->numbers, key, **v);
        return {};
    }
    if (type == F32 || type == F64) return in.skip(fixedSize(type));
    if (type == String) return readString(in, h, visit, key);
    if (type != Array) return fail("metadata \"" + key + "\" has unknown value type " + std::to_string(type));

    auto elemType = in.value<uint32_t>();
    if (!elemType) return std::unexpected(elemType.error());
    auto count = in.value<uint64_t>();
    if (!count) return std::unexpected(count.error());
    if (*elemType == String) {
        // Each element costs at least its 8-byte length, so the header limit bounds this loop.
        for (uint64_t i = 0; i < *count; ++i) {
            if (auto s = readString(in, nullptr, visit, key); !s) return s;
        }
        return {};
    }
    uint64_t size = fixedSize(*elemType);
    if (size == 0) {
        return fail("metadata \"" + key + "\" is an array of " +
                    (*elemType == Array ? std::string("arrays") : "unknown type " + std::to_string(*elemType)));
    }
    if (*count > std::numeric_limits<uint64_t>::max() / size) return fail("metadata \"" + key + "\" overflows");
    if (!h || !isInteger(*elemType) || *count > kMaxKeptArray) return in.skip(*count * size);
    std::vector<int64_t> values;
    values.reserve(static_cast<std::size_t>(*count));
    bool fits = true;
    for (uint64_t i = 0; i < *count; ++i) {
        auto v = integer(in, *elemType);
        if (!v) return std::unexpected(v.error());
        if (*v) values.push_back(**v);
        else fits = false;
    }
    if (fits) keep(*h, h->arrays, key, std::move(values));
    return {};
}

// One metadata entry's key and value type.
Result<std::pair<std::string, uint32_t>> entryHead(Cursor& in, uint64_t i) {
    bool kept = false;
    auto key = in.string(kMaxKeyBytes, kept, true);
    if (!key) return std::unexpected(key.error());
    if (!kept) return fail("metadata key " + std::to_string(i) + " is too long");
    auto type = in.value<uint32_t>();
    if (!type) return std::unexpected(type.error());
    return std::pair{std::move(*key), *type};
}

// The first pass: the architecture the header names, read as far as that entry (empty when it
// names none, or one longer than a kept string).
Result<std::string> findArchitecture(Cursor& in, uint64_t keyCount) {
    for (uint64_t i = 0; i < keyCount; ++i) {
        auto entry = entryHead(in, i);
        if (!entry) return std::unexpected(entry.error());
        auto& [key, type] = *entry;
        if (key == "general.architecture" && type == String) {
            bool kept = false;
            auto arch = in.string(kMaxKeptString, kept);
            if (!arch) return std::unexpected(arch.error());
            return kept ? std::move(*arch) : std::string();
        }
        if (auto ok = readValue(in, nullptr, nullptr, key, type); !ok) return std::unexpected(ok.error());
    }
    return std::string();
}

Result<Header> parse(Cursor& in, uint64_t fileBytes, const TextVisitor& visitor) {
    // The first pass shows nothing: every text is shown once, by the second.
    const TextVisitor* visit = visitor ? &visitor : nullptr;
    std::array<char, 4> magic{};
    if (!in.read(magic.data(), 4) || std::memcmp(magic.data(), "GGUF", 4) != 0) return fail("not a GGUF file");
    Header h;
    auto version = in.value<uint32_t>();
    if (!version) return std::unexpected(version.error());
    if (*version != 2 && *version != 3) return fail("GGUF version " + std::to_string(*version) + " is not supported");
    h.version = *version;
    auto tensorCount = in.value<uint64_t>();
    if (!tensorCount) return std::unexpected(tensorCount.error());
    auto keyCount = in.value<uint64_t>();
    if (!keyCount) return std::unexpected(keyCount.error());
    if (*tensorCount > kMaxTensors)
        return fail(std::to_string(*tensorCount) + " tensors are more than this reader takes");
    if (*keyCount > kMaxKeys)
        return fail(std::to_string(*keyCount) + " metadata entries are more than this reader takes");

    const uint64_t metadata = in.pos();
    auto arch = findArchitecture(in, *keyCount);
    if (!arch) return std::unexpected(arch.error());
    if (!arch->empty()) keep(h, h.strings, "general.architecture", *arch);
    in.seek(metadata);
    for (uint64_t i = 0; i < *keyCount; ++i) {
        auto entry = entryHead(in, i);
        if (!entry) return std::unexpected(entry.error());
        auto& [key, type] = *entry;
        if (visit) {
            if (auto ok = (*visit)(TextKind::Key, key, key); !ok) return std::unexpected(ok.error());
        }
        // The architecture is the first pass's: a header that names two has one.
        const bool kept = key != "general.architecture" && keptKey(key, *arch);
        if (auto ok = readValue(in, kept ? &h : nullptr, visit, key, type); !ok) return std::unexpected(ok.error());
    }

    h.tensors.reserve(static_cast<std::size_t>(*tensorCount));
    std::vector<uint64_t> offsets;
    offsets.reserve(static_cast<std::size_t>(*tensorCount));
    for (uint64_t i = 0; i < *tensorCount; ++i) {
        bool kept = false;
        auto name = in.string(kMaxTensorNameBytes, kept, true);
        if (!name) return std::unexpected(name.error());
        if (!kept) {
            return fail("tensor " + std::to_string(i) + " has a name longer than " +
                        std::to_string(kMaxTensorNameBytes) + " bytes");
        }
        if (visit) {
            if (auto ok = (*visit)(TextKind::TensorName, {}, *name); !ok) return std::unexpected(ok.error());
        }
        auto dims = in.value<uint32_t>();
        if (!dims) return std::unexpected(dims.error());
        if (*dims < 1 || *dims > 4) return fail("tensor " + *name + " has " + std::to_string(*dims) + " dimensions");
        std::array<uint64_t, 4> ne{1, 1, 1, 1};
        for (uint32_t d = 0; d < *dims; ++d) {
            auto n = in.value<uint64_t>();
            if (!n) return std::unexpected(n.error());
            if (*n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return fail("tensor " + *name + " has a negative dimension");
            ne[d] = *n;
        }
        auto type = in.value<uint32_t>();
        if (!type) return std::unexpected(type.error());
        auto offset = in.value<uint64_t>();
        if (!offset) return std::unexpected(offset.error());

        TypeSize ts = typeSize(*type);
        if (ts.blockBytes == 0) return fail("tensor " + *name + " has unknown type " + std::to_string(*type));
        if (ne[0] % ts.blockElements != 0) return fail("tensor " + *name + " does not divide into blocks of its type");
        uint64_t bytes = ne[0] / ts.blockElements;
        bool overflow = __builtin_mul_overflow(bytes, ts.blockBytes, &bytes);
        for (int d = 1; d < 4; ++d) overflow = overflow || __builtin_mul_overflow(bytes, ne[d], &bytes);
        if (overflow) return fail("tensor " + *name + " is larger than any file");
        h.keptBytes += sizeof(Tensor) + name->size() + sizeof(uint64_t);
        h.tensors.push_back({std::move(*name), *type, bytes});
        offsets.push_back(*offset);
    }

    uint64_t alignment = 32;
    if (auto a = h.numbers.find("general.alignment"); a != h.numbers.end()) {
        if (a->second <= 0 || (a->second & (a->second - 1)) != 0 || a->second > (1 << 30))
            return fail("general.alignment " + std::to_string(a->second) + " is not a power of two");
        alignment = static_cast<uint64_t>(a->second);
    }
    h.dataOffset = (in.pos() + alignment - 1) / alignment * alignment;
    if (h.dataOffset > fileBytes) return fail("the file ends before its tensor data");
    const uint64_t dataBytes = fileBytes - h.dataOffset;
    for (std::size_t i = 0; i < h.tensors.size(); ++i) {
        const Tensor& t = h.tensors[i];
        if (offsets[i] % alignment != 0) return fail("tensor " + t.name + " is not aligned");
        if (offsets[i] > dataBytes || t.bytes > dataBytes - offsets[i])
            return fail("tensor " + t.name + " lies past the end of the file");
    }
    return h;
}

static_assert(sizeof(Tensor) + kMaxTensorNameBytes + sizeof(uint64_t) <= kMaxTensorEntryBytes);

}  // namespace

bool keptKey(const std::string& key, const std::string& architecture) {
    if (key == "general.architecture" || key == "general.alignment") return true;
    if (architecture.empty() || key.size() <= architecture.size() + 1 || !key.starts_with(architecture) ||
        key[architecture.size()] != '.') {
        return false;
    }
    static constexpr std::string_view kFitReads[] = {
        "block_count",
        "embedding_length",
        "attention.head_count",
        "attention.head_count_kv",
        "attention.key_length",
        "attention.value_length",
        "attention.sliding_window",
        "attention.sliding_window_pattern",
    };
    static_assert(std::size(kFitReads) + 2 == kKeptKeys);
    const std::string_view rest = std::string_view(key).substr(architecture.size() + 1);
    return std::find(std::begin(kFitReads), std::end(kFitReads), rest) != std::end(kFitReads);
}

TypeSize typeSize(uint32_t ggmlType) {
    // ggml.c's type traits: {bytes per block, elements per block}, by ggml_type value.
    switch (ggmlType) {
        case 0: return {4, 1};      // F32
        case 1: return {2, 1};      // F16
        case 2: return {18, 32};    // Q4_0
        case 3: return {20, 32};    // Q4_1
        case 6: return {22, 32};    // Q5_0
        case 7: return {24, 32};    // Q5_1
        case 8: return {34, 32};    // Q8_0
        case 9: return {36, 32};    // Q8_1
        case 10: return {84, 256};  // Q2_K
        case 11: return {110, 256}; // Q3_K
        case 12: return {144, 256}; // Q4_K
        case 13: return {176, 256}; // Q5_K
        case 14: return {210, 256}; // Q6_K
        case 15: return {292, 256}; // Q8_K
        case 16: return {66, 256};  // IQ2_XXS
        case 17: return {74, 256};  // IQ2_XS
        case 18: return {98, 256};  // IQ3_XXS
        case 19: return {50, 256};  // IQ1_S
        case 20: return {18, 32};   // IQ4_NL
        case 21: return {110, 256}; // IQ3_S
        case 22: return {82, 256};  // IQ2_S
        case 23: return {136, 256}; // IQ4_XS
        case 24: return {1, 1};     // I8
        case 25: return {2, 1};     // I16
        case 26: return {4, 1};     // I32
        case 27: return {8, 1};     // I64
        case 28: return {8, 1};     // F64
        case 29: return {56, 256};  // IQ1_M
        case 30: return {2, 1};     // BF16
        case 34: return {54, 256};  // TQ1_0
        case 35: return {66, 256};  // TQ2_0
        case 39: return {17, 32};   // MXFP4
        default: return {};
    }
}

Result<Header> readHeader(int fd, uint64_t fileBytes, const TextVisitor& visit) {
    auto cursor = std::make_unique<Cursor>(fd, fileBytes);  // its buffer is too large for a stack
    return parse(*cursor, fileBytes, visit);
}

Result<Header> parseHeader(std::span<const unsigned char> file, const TextVisitor& visit) {
    return parseHeader(file, file.size(), visit);
}

Result<Header> parseHeader(std::span<const unsigned char> start, uint64_t fileBytes, const TextVisitor& visit) {
    if (start.size() > fileBytes) start = start.first(static_cast<std::size_t>(fileBytes));
    auto cursor = std::make_unique<Cursor>(start, fileBytes);
    return parse(*cursor, fileBytes, visit);
}

}  // namespace tolvar::gguf

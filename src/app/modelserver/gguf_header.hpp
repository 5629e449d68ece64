#pragma once
// What a GGUF file's header says: the metadata the launch plan reads and every tensor's name, type
// and size in bytes. A model file is outside input (a dropped file, or one left from anywhere), so
// the reader trusts no count or length in it: counts are capped, nothing is allocated from a size
// the file states, tensors must lie inside the file, and the header as a whole may not pass
// kMaxHeaderBytes. A header that breaks any of this is an error with a text that says where.
//
// Memory: the reader keeps only the metadata the fit reads (keptKey) and the tensor table, and
// reads everything else past, checked but not stored. So whatever a header holds (65,536 keys of
// byte arrays, say), the reader holds at most kMaxKeptBytes of it, counted in keptBytes. The keys
// the fit reads are named by the model's architecture, which a header states in any place: a
// first pass looks for it and stops there (a real header states it first).
//
// Texts: llama.cpp prints some of a header's texts into its log as they are (every key in its
// metadata dump, general.name, the chat template, the tokens it names, a tensor's name in an
// error), so whoever starts a server on a file may want to read them first. A reader given a
// TextVisitor shows it every text as it reads it, from a buffer of its own that the next text
// reuses; it keeps none of them for that.
//
// Format (little-endian, versions 2 and 3): "GGUF", version u32, tensor count u64, metadata count
// u64; each metadata entry a key string (u64 length, bytes), a value type u32 and the value
// (arrays: element type u32, count u64, elements); then per tensor its name string, dimension
// count u32, dimensions u64 each, ggml type u32 and data offset u64; the data begins at the next
// multiple of general.alignment (32 when absent).
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tolvar::gguf {

// Real headers hold about a thousand tensors and a few dozen keys, most of the bytes being the
// tokenizer's vocabulary (a few MiB for Gemma 3n); these limits are far above that.
inline constexpr uint64_t kMaxTensors = 65536;
inline constexpr uint64_t kMaxKeys = 65536;
inline constexpr uint64_t kMaxHeaderBytes = 256ULL << 20;
inline constexpr uint64_t kMaxKeyBytes = 65535;
inline constexpr uint64_t kMaxTensorNameBytes = 63;  // ggml's GGML_MAX_NAME less its terminator
inline constexpr uint64_t kMaxKeptString = 1024;     // longer strings are skipped, not kept
inline constexpr uint64_t kMaxKeptArray = 4096;      // longer arrays are skipped, not kept
// The longest string a visitor is shown. A header with a longer one does not read when there is
// a visitor: shown in pieces, a line could straddle two of them, and a visitor would have to
// carry lines from one piece to the next. Real strings are far shorter (a chat template is tens
// of KiB), and the buffer of one is all a visitor costs.
inline constexpr uint64_t kMaxVisitedString = 1 << 20;

// Whether the fit reads the metadata `key` of a model of `architecture` (empty: not known):
// general.architecture, general.alignment, and the architecture's block count, embedding length
// and attention shape. Nothing else is kept.
bool keptKey(const std::string& key, const std::string& architecture);
inline constexpr uint64_t kKeptKeys = 10;  // how many keys keptKey admits for one architecture
// What a kept key with its value may cost, counted as keptBytes counts it: the longest kept key
// (the architecture's name and ".attention.sliding_window_pattern") and the largest kept value.
inline constexpr uint64_t kMaxKeptEntryBytes = kMaxKeptString + 64 + 8 * kMaxKeptArray;
// A tensor of the table as keptBytes counts it: the entry, its name and its offset.
inline constexpr uint64_t kMaxTensorEntryBytes = 64 + kMaxTensorNameBytes + 8;
// The most a header can make the reader keep, whatever its size (under 9 MiB, nearly all of it
// a table of 65,536 tensors; a real model's header keeps about a hundred KiB).
inline constexpr uint64_t kMaxKeptBytes = kKeptKeys * kMaxKeptEntryBytes + kMaxTensors * kMaxTensorEntryBytes;

struct Tensor {
    std::string name;
    uint32_t type = 0;   // ggml_type
    uint64_t bytes = 0;  // its data in the file
};

struct Header {
    uint32_t version = 0;
    // Integer and boolean values (booleans as 0 or 1); unsigned values above INT64_MAX are not kept.
    std::map<std::string, int64_t> numbers;
    std::map<std::string, std::string> strings;
    // Arrays of integers or booleans, such as per-layer head counts or a sliding-window pattern.
    std::map<std::string, std::vector<int64_t>> arrays;
    std::vector<Tensor> tensors;
    uint64_t dataOffset = 0;  // where the tensor data begins
    // What the reader kept while reading: each kept key and its value (8 bytes a number or array
    // element, a string's length), each tensor's entry (sizeof(Tensor), its name, its offset).
    uint64_t keptBytes = 0;
};

// Bytes per block and elements per block of a ggml type; {0, 0} for a type this reader does not
// know (or one ggml has retired).
struct TypeSize {
    uint64_t blockBytes = 0;
    uint64_t blockElements = 0;
};
TypeSize typeSize(uint32_t ggmlType);

// A visitor is shown the texts in the order the header holds them: each metadata key (`key` and
// `text` both the key), then its string value or each string of its array of strings (`key` the
// entry's); then each tensor's name (`key` empty). `text` lives only during the call. An error
// the visitor returns ends the reading, with that error.
enum class TextKind { Key, Value, TensorName };
using TextVisitor = std::function<Status(TextKind kind, std::string_view key, std::string_view text)>;

// The header of an open file of `fileBytes` bytes, read with pread (the file offset is not moved).
Result<Header> readHeader(int fd, uint64_t fileBytes, const TextVisitor& visit = {});
// The same, for a file whose bytes are all in memory.
Result<Header> parseHeader(std::span<const unsigned char> file, const TextVisitor& visit = {});
// The same, from the first bytes of a file of `fileBytes` bytes; a header that goes on past
// `start` is an error.
Result<Header> parseHeader(std::span<const unsigned char> start, uint64_t fileBytes, const TextVisitor& visit = {});

}  // namespace tolvar::gguf

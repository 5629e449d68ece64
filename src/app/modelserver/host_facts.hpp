#pragma once
// Pure parsing behind host probing: the text of `sysctl -n hw.memsize`, of `vm_stat` and of the
// kernel's memory report, and the context-size table. No process, file or lock here, so every
// function is thread-safe and can be tested on text.
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/modelserver/host_probe.hpp"

namespace tolvar::hostfacts {

// An unsigned decimal number and nothing else: no sign, no blanks, no overflow.
std::optional<uint64_t> parseUint64(std::string_view text);

// Total bytes from the output of `sysctl -n hw.memsize` (white space around it allowed); 0 when
// it does not parse.
uint64_t parseMemsize(std::string_view output);

// Bytes in free plus inactive pages according to `vm_stat` output. Page size 4096 unless a
// "page size of N" line says otherwise; the last line of each kind that parses wins. 0 when the
// product does not fit in 64 bits.
uint64_t parseVmStatAvailable(std::string_view output);

// MemTotal and MemAvailable of a Linux /proc/meminfo text, in bytes; 0 for a missing field or
// one whose byte count does not fit in 64 bits.
RamInfo parseMeminfo(std::string_view text);

// Context size in tokens for a total memory in bytes: 2048, 4096, 8192, 16384 or 32768.
int ctxSizeForTotal(uint64_t totalBytes);

}  // namespace tolvar::hostfacts

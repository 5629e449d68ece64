#pragma once
// The context-size table, beside the memory parsing it is fed by (support/machine_memory.hpp).
// Pure, so thread-safe and testable on figures.
#include <cstdint>

#include "support/machine_memory.hpp"

namespace tolvar::hostfacts {

// Context size in tokens for a total memory in bytes: 2048, 4096, 8192, 16384 or 32768.
int ctxSizeForTotal(uint64_t totalBytes);

}  // namespace tolvar::hostfacts

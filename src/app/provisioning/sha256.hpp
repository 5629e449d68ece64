#pragma once
// SHA-256 digests of downloaded archives, as lower-case hex. Thread-safe (no shared state).
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tolvar {

std::string sha256Hex(std::string_view data);

// Reads the whole file; fails with "open PATH: ..." or "read PATH: ...".
Result<std::string> sha256File(const std::string& path);

// True for exactly 64 hex digits (either case).
bool isSha256Hex(std::string_view text);

}  // namespace tolvar

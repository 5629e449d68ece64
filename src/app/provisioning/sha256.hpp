#pragma once
// SHA-256 digests of downloads, as lower-case hex. Thread-safe (no shared state).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tolvar {

// A digest fed piece by piece, as the bytes arrive. One thread at a time.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(const char* data, std::size_t n);
    // The digest of everything fed since the start or the last reset(); starts afresh after.
    std::string finishHex();
    void reset();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

std::string sha256Hex(std::string_view data);

// Reads the whole file; fails with "open PATH: ..." or "read PATH: ...".
Result<std::string> sha256File(const std::string& path);

// True for exactly 64 hex digits (either case).
bool isSha256Hex(std::string_view text);

}  // namespace tolvar

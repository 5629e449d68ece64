#pragma once
// Where the gateway last cut each recent conversation, so that the next turn of a long chat can
// be cut at the same message and the inference server reuses the prompt it evaluated before.
//
// Digests and counts only, never message text; bounded (the least recently used conversation
// is forgotten first) and never written anywhere, so nothing of a chat outlives the app.
//
// Thread safety: every method is thread-safe. The lock is held only while the entries are read
// or changed; several event loops and the trimming worker use one memory at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace tolvar::gateway {

// SHA-256 of something a conversation holds.
using Digest = std::array<unsigned char, 32>;

struct RememberedCut {
    std::size_t dropped = 0;      // messages other than system messages left out, oldest first
    Digest lastDropped{};         // the digest of the newest of them: the cut holds while it matches
    double tokensPerByte = 0;     // what a byte of content cost at the server (0: unknown)
    int64_t contextTokens = 0;    // the context the server reported, in tokens (0: unknown)
};

class CutMemory {
public:
    static constexpr std::size_t kDefaultCapacity = 256;

    explicit CutMemory(std::size_t capacity = kDefaultCapacity);

    // The cut remembered for the conversation `key`, which becomes the most recently used.
    std::optional<RememberedCut> find(const Digest& key);
    // Remembers (or replaces) the cut of `key`; forgets the least recently used conversation
    // when the memory is full.
    void remember(const Digest& key, const RememberedCut& cut);
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    std::size_t capacity() const { return capacity_; }

private:
    struct DigestHash {
        std::size_t operator()(const Digest& d) const noexcept;
    };
    using Entries = std::list<std::pair<Digest, RememberedCut>>;

    const std::size_t capacity_;
    mutable std::mutex mu_;  // guards the fields below
    Entries entries_;        // most recently used first
    std::unordered_map<Digest, Entries::iterator, DigestHash> index_;
};

}  // namespace tolvar::gateway

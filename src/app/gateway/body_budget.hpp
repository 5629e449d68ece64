#pragma once
// The memory that request bodies may take together, across every loop of the gateway.
//
// Each request may carry up to its own limit; a few hundred clients each sending one such body
// at once would otherwise take the machine's memory from the model. A request holds a share of
// the budget from the moment its header is in until its exchange ends: its declared length at
// once (so a body that does not fit is refused before any of it is read), a chunked body's size
// as it grows.
//
// Thread safety: every method is thread-safe (one atomic counter, no lock).
#include <atomic>
#include <cstdint>
#include <optional>

namespace tolvar::gateway {

class BodyBudget {
public:
    explicit BodyBudget(uint64_t total) : total_(total) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // A request's share; given back when it goes.
    class Share {
    public:
        Share() = default;
        Share(Share&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.bytes_ = 0; }
        Share& operator=(Share&& other) noexcept;
        ~Share() { release(); }

        // Takes `bytes` in all, more than held so far; false (and nothing more taken) when the
        // budget has no room for them.
        bool growTo(uint64_t bytes);
        uint64_t bytes() const { return bytes_; }
        void release();

    private:
        friend class BodyBudget;
        explicit Share(BodyBudget* budget) : budget_(budget) {}
        BodyBudget* budget_ = nullptr;
        uint64_t bytes_ = 0;
    };

    // A share of `bytes`; nothing when they do not fit beside the shares already held.
    std::optional<Share> take(uint64_t bytes);
    uint64_t inUse() const { return used_.load(std::memory_order_relaxed); }
    uint64_t total() const { return total_; }

private:
    bool reserve(uint64_t bytes);
    void giveBack(uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

    const uint64_t total_;
    std::atomic<uint64_t> used_{0};
};

}  // namespace tolvar::gateway

#pragma once
// Idle connections to the inference server, kept for the next request.
//
// Thread safety: every method is thread-safe (an internal mutex, held only for the list).
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>

#include "support/unique_fd.hpp"

namespace tolvar::gateway {

class UpstreamPool {
public:
    using Clock = std::chrono::steady_clock;

    UpstreamPool(std::size_t maxIdle, std::chrono::milliseconds idleTimeout)
        : maxIdle_(maxIdle), idleTimeout_(idleTimeout) {}

    // The most recently kept connection that has not idled too long and that the server has not
    // closed or written to since; an empty handle when there is none.
    UniqueFd take();
    // Keeps a connection whose last exchange ended cleanly. Beyond the cap the oldest is closed.
    void put(UniqueFd fd);
    // Closes the connections that have idled too long.
    void sweep();
    // Closes every kept connection.
    void clear();
    std::size_t idleCount();

private:
    struct Entry {
        UniqueFd fd;
        Clock::time_point since;
    };

    std::size_t maxIdle_;
    std::chrono::milliseconds idleTimeout_;
    std::mutex mu_;
    std::deque<Entry> idle_;  // oldest first
};

}  // namespace tolvar::gateway

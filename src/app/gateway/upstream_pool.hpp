#pragma once
// Idle connections to the inference server, kept for the next request.
//
// Connections stay Asio sockets while they wait, so handing one to the next request costs no
// descriptor re-registration with the reactor.
//
// Thread safety: every method is thread-safe (an internal mutex, held only for the list). The
// sockets must be destroyed before their io_context: clear() before it goes.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace tolvar::gateway {

class UpstreamPool {
public:
    using Clock = std::chrono::steady_clock;
    using Socket = boost::asio::ip::tcp::socket;

    UpstreamPool(std::size_t maxIdle, std::chrono::milliseconds idleTimeout)
        : maxIdle_(maxIdle), idleTimeout_(idleTimeout) {}

    // The most recently kept connection that has not idled too long and that the server has not
    // closed or written to since; nothing when there is none.
    std::optional<Socket> take();
    // Keeps a connection whose last exchange ended cleanly. Beyond the cap the oldest is closed.
    void put(Socket socket);
    // Closes the connections that have idled too long.
    void sweep();
    // Closes every kept connection.
    void clear();
    std::size_t idleCount();

private:
    struct Entry {
        Socket socket;
        Clock::time_point since;
    };

    std::size_t maxIdle_;
    std::chrono::milliseconds idleTimeout_;
    std::mutex mu_;
    std::deque<Entry> idle_;  // oldest first
};

}  // namespace tolvar::gateway

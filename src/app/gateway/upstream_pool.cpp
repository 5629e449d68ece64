#include "app/gateway/upstream_pool.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace tolvar::gateway {
namespace {

// A kept connection is usable only while the server has neither closed it nor sent anything.
bool stillQuiet(UpstreamPool::Socket& socket) {
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::optional<UpstreamPool::Socket> UpstreamPool::take() {
    for (;;) {
        std::optional<Entry> entry;
        {
            std::lock_guard lock(mu_);
            if (idle_.empty()) return std::nullopt;
            entry.emplace(std::move(idle_.back()));
            idle_.pop_back();
        }
        if (Clock::now() - entry->since < idleTimeout_ && stillQuiet(entry->socket)) return std::move(entry->socket);
    }
}

// Sockets leave the list under the lock and are closed after it.
void UpstreamPool::put(Socket socket) {
    std::vector<Entry> closing;
    std::lock_guard lock(mu_);
    idle_.push_back(Entry{std::move(socket), Clock::now()});
    while (idle_.size() > maxIdle_) {
        closing.push_back(std::move(idle_.front()));
        idle_.pop_front();
    }
}

void UpstreamPool::sweep() {
    std::vector<Entry> closing;
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    while (!idle_.empty() && now - idle_.front().since >= idleTimeout_) {
        closing.push_back(std::move(idle_.front()));
        idle_.pop_front();
    }
}

void UpstreamPool::clear() {
    std::deque<Entry> closing;
    std::lock_guard lock(mu_);
    closing.swap(idle_);
}

std::size_t UpstreamPool::idleCount() {
    std::lock_guard lock(mu_);
    return idle_.size();
}

}  // namespace tolvar::gateway

#include "app/gateway/upstream_pool.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace tolvar::gateway {
namespace {

// A kept connection is usable only while the server has neither closed it nor sent anything.
bool stillQuiet(int fd) {
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

UniqueFd UpstreamPool::take() {
    for (;;) {
        Entry entry;
        {
            std::lock_guard lock(mu_);
            if (idle_.empty()) return {};
            entry = std::move(idle_.back());
            idle_.pop_back();
        }
        if (Clock::now() - entry.since < idleTimeout_ && stillQuiet(entry.fd.get())) return std::move(entry.fd);
    }
}

void UpstreamPool::put(UniqueFd fd) {
    std::vector<Entry> closing;
    {
        std::lock_guard lock(mu_);
        idle_.push_back(Entry{std::move(fd), Clock::now()});
        while (idle_.size() > maxIdle_) {
            closing.push_back(std::move(idle_.front()));
            idle_.pop_front();
        }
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

#include "support/child_reaper.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <vector>

#include "support/child_process.hpp"
#include "support/thread_group.hpp"

namespace tolvar {
namespace {

constexpr auto kLookEvery = std::chrono::milliseconds(250);

class ChildReaper {
public:
    ~ChildReaper() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        wake_.notify_all();
        threads_.joinAll();
    }

    void adopt(std::shared_ptr<ChildProcess> child) {
        bool start = false;
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            children_.push_back(std::move(child));
            start = !started_;
            started_ = true;
        }
        if (start) threads_.spawn([this] { run(); });
    }

    std::size_t count() const {
        std::lock_guard lock(mu_);
        return children_.size();
    }

private:
    void run() {
        std::unique_lock lock(mu_);
        while (!stopping_) {
            wake_.wait_for(lock, kLookEvery, [&] { return stopping_; });
            if (stopping_) return;
            std::vector<std::shared_ptr<ChildProcess>> looking = children_;
            lock.unlock();
            std::vector<ChildProcess*> ended;
            for (const auto& child : looking) {
                if (child->waitFor(std::chrono::milliseconds(0))) ended.push_back(child.get());
            }
            lock.lock();
            std::erase_if(children_, [&](const std::shared_ptr<ChildProcess>& c) {
                return std::find(ended.begin(), ended.end(), c.get()) != ended.end();
            });
            // The last handles of the reaped ones go outside the lock.
            lock.unlock();
            looking.clear();
            lock.lock();
        }
    }

    mutable std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool started_ = false;
    std::vector<std::shared_ptr<ChildProcess>> children_;
    ThreadGroup threads_;
};

ChildReaper& reaper() {
    static ChildReaper instance;
    return instance;
}

}  // namespace

void leaveToReaper(std::shared_ptr<ChildProcess> child) {
    if (child) reaper().adopt(std::move(child));
}

std::size_t childrenWithReaper() { return reaper().count(); }

}  // namespace tolvar

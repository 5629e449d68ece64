#pragma once
// Counts one piece of work out of a count that another thread waits to see reach zero, however
// the work ends, an exception included: a waiter must never wait for work that is gone.
//
// Thread safety: the count is touched under `mu` only; notifies after releasing it.
#include <condition_variable>
#include <mutex>

namespace tolvar {

class CountedOut {
public:
    // `count` was raised under `mu` by the caller for this piece of work.
    CountedOut(std::mutex& mu, int& count, std::condition_variable& changed) : mu_(mu), count_(count), changed_(changed) {}
    ~CountedOut() {
        {
            std::lock_guard lock(mu_);
            --count_;
        }
        changed_.notify_all();
    }
    CountedOut(const CountedOut&) = delete;
    CountedOut& operator=(const CountedOut&) = delete;

private:
    std::mutex& mu_;
    int& count_;
    std::condition_variable& changed_;
};

}  // namespace tolvar

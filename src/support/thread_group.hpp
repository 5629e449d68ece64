#pragma once
// Threads owned by one object: started through the group, joined by it. A finished thread is
// joined the next time another one starts, so a long-running owner keeps no pile of ended
// threads; joinAll() closes the group and joins the rest.
//
// Thread safety: spawn() and joinAll() may be called from any thread, but joinAll() never from
// one of the group's own threads (it would wait for itself).
#include <atomic>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <utility>

#include "support/process_log.hpp"

namespace tolvar {

class ThreadGroup {
public:
    ThreadGroup() = default;
    ~ThreadGroup() { joinAll(); }
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Starts fn on a thread of the group; false (and fn never runs) once the group is closed.
    template <class F>
    bool spawn(F&& fn) {
        std::list<Entry> finished;
        {
            std::lock_guard lock(mu_);
            if (closed_) return false;
            for (auto it = entries_.begin(); it != entries_.end();) {
                auto next = std::next(it);
                if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), entries_, it);
                it = next;
            }
            auto done = std::make_shared<std::atomic<bool>>(false);
            entries_.push_back(Entry{std::thread([fn = std::forward<F>(fn), done]() mutable {
                                         runCaught(fn);
                                         done->store(true, std::memory_order_release);
                                     }),
                                     done});
        }
        for (auto& e : finished) e.thread.join();  // each has returned from fn already
        return true;
    }

    // Refuses new threads from now on and waits for every thread of the group to end.
    void joinAll() {
        for (;;) {
            std::list<Entry> all;
            {
                std::lock_guard lock(mu_);
                closed_ = true;
                all.swap(entries_);
            }
            if (all.empty()) return;
            for (auto& e : all) e.thread.join();
        }
    }

private:
    // An exception that leaves a task ends that task alone, with a line that says why, instead
    // of the whole app (std::terminate).
    template <class F>
    static void runCaught(F& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            reportTaskFault(e.what());
        } catch (...) {
            reportTaskFault("an exception of unknown type");
        }
    }
    static void reportTaskFault(const char* what) {
        processLog(std::string("A background task ended on a fault: ") + what);
    }

    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mu_;
    std::list<Entry> entries_;
    bool closed_ = false;
};

}  // namespace tolvar

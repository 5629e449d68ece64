// The runs of one supervised child. See child_runs.hpp for the numbering and the late start.
#include "support/child_runs.hpp"

#include <utility>

#include "support/child_process.hpp"
#include "support/child_reaper.hpp"

namespace tolvar {

ChildRuns::ChildRuns(std::mutex& mu, std::condition_variable& changed, std::string name, Log log)
    : mu_(mu), changed_(changed), name_(std::move(name)), log_(std::move(log)) {}

bool ChildRuns::closed() const { return closed_; }

uint64_t ChildRuns::newest() const { return newest_; }

bool ChildRuns::current(uint64_t number) const { return number == newest_ && !closed_; }

bool ChildRuns::mayStart(std::optional<uint64_t> after) const { return !closed_ && (!after || *after == newest_); }

bool ChildRuns::startsUnderWay() const { return starting_ > 0; }

ChildRuns::Start ChildRuns::begin() {
    ++starting_;
    return Start(++newest_, std::make_unique<CountedOut>(mu_, starting_, changed_));
}

uint64_t ChildRuns::stop() { return ++newest_; }

bool ChildRuns::recordSpawned(uint64_t number, const std::shared_ptr<ChildProcess>& child) {
    std::erase_if(launched_, [](const std::weak_ptr<ChildProcess>& c) {
        auto launched = c.lock();
        return !launched || launched->exited();
    });
    launched_.push_back(child);
    return current(number);
}

std::vector<std::shared_ptr<ChildProcess>> ChildRuns::close() {
    closed_ = true;
    std::vector<std::shared_ptr<ChildProcess>> unreaped;
    for (const auto& launched : launched_) {
        if (auto child = launched.lock()) unreaped.push_back(std::move(child));
    }
    return unreaped;
}

void ChildRuns::endLate(const std::shared_ptr<ChildProcess>& child) {
    bool quitting;
    {
        std::lock_guard lock(mu_);
        quitting = closed_;
    }
    child->kill(quitting ? ChildProcess::kQuitPatience : ChildProcess::kStopPatience);
    awaitEnd(child);
}

std::optional<Status> ChildRuns::awaitEnd(const std::shared_ptr<ChildProcess>& child,
                                          const std::function<void()>& lastWords) {
    auto ended = child->waitUnlessStuck();
    if (!ended) {
        // Nobody waits for it any longer; the reaper takes it whenever it ends.
        log_(name_ + " (pid " + std::to_string(child->pid()) + ") did not end when it was killed; left to the reaper");
        leaveToReaper(child);
        return std::nullopt;
    }
    if (lastWords) lastWords();
    log_(name_ + " exited: " + endText(*ended));
    return ended;
}

bool ChildRuns::pause(uint64_t number, std::chrono::milliseconds pause) {
    std::unique_lock lock(mu_);
    return !changed_.wait_for(lock, pause, [&] { return closed_ || newest_ != number; });
}

void ChildRuns::endAll(const std::vector<std::shared_ptr<ChildProcess>>& unreaped) {
    // The newest child and any still dying after a stop: the waits on them end within a quit's
    // patience, whatever they do.
    for (const auto& child : unreaped) child->kill(ChildProcess::kQuitPatience);
    // A start under way on another thread ends and reaps its child once its spawn returns and it
    // finds the owner closed.
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return starting_ == 0; });
}

std::string ChildRuns::endText(const Status& outcome) {
    return outcome ? std::string("<nil>") : outcome.error().text();
}

}  // namespace tolvar

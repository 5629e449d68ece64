#pragma once
// The runs of one supervised child (the model server, the tunnel client): the rules that every
// supervisor of a long-running child follows, kept once. Its owner keeps what is its own (the
// program's arguments, reading its output, its status words) and asks this for the rest.
//
// Runs are numbered. Every start takes the next number and so does every stop; a run speaks
// (reports its status, restarts its child) only while its number is the newest and the owner is
// open, so a replaced or stopped child never reports over its successor and is never restarted.
//
// A stop or close may come while a start is under way, before that start has recorded its child
// (it is spawning it, or the leash has yet to report the pid): it finds no child to kill. So the
// start records its child with its number once the spawn returns, learns that it is late, and
// ends its own child (endLate) before it ends itself.
//
// The pause before a restart ends at once when a stop or close comes (the owner tells `changed`);
// a restart whose run a newer start superseded meanwhile does not go on either.
//
// Closing: from close() on no start begins; the children still unreaped are killed with a quit's
// patience, and endAll() returns once every start under way has ended, so that no child started
// before it still runs. The owner then joins its threads, whose exit watchers reap the rest.
//
// Every end of a child is logged the same way: "<name> exited: <why>", or for a killed child that
// does not end (stuck in the kernel), that it was left to the reaper (child_reaper.hpp).
//
// Locking: the state below lives under the OWNER's mutex, passed in, so that what the owner tells
// its status board stays atomic with which run is the newest; `changed` is the owner's condition
// variable on that mutex, which waits here use too. Methods marked "under the lock" need the
// owner's mutex held by the caller; the others take it themselves when they need it and must be
// called without it. None of them holds it across a kill, a wait for a child, a sleep or a log
// line; those marked "under the lock" never block. The owner notifies `changed` after releasing
// its lock when it has stopped or closed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/counted_out.hpp"
#include "support/error.hpp"

namespace tolvar {

class ChildProcess;

class ChildRuns {
public:
    using Log = std::function<void(const std::string& line)>;

    // `name` names the child in log lines ("llama-server"); `log` takes them, called without
    // the lock.
    ChildRuns(std::mutex& mu, std::condition_variable& changed, std::string name, Log log);
    ChildRuns(const ChildRuns&) = delete;
    ChildRuns& operator=(const ChildRuns&) = delete;

    // A start under way, from its number until it is destroyed. Destroy it WITHOUT the lock (it
    // takes the lock to count the start out, and tells `changed`): close's wait ends with it.
    class Start {
    public:
        uint64_t number() const { return number_; }

    private:
        friend class ChildRuns;
        Start(uint64_t number, std::unique_ptr<CountedOut> out) : number_(number), out_(std::move(out)) {}
        uint64_t number_;
        std::unique_ptr<CountedOut> out_;
    };

    // ---- under the lock ---------------------------------------------------------------------

    bool closed() const;
    // The number of the newest start or stop; 0 before any.
    uint64_t newest() const;
    // Whether run `number` is the newest and the owner open: whether it may speak.
    bool current(uint64_t number) const;
    // Whether a start may begin: not once closed, and for a restart (`after`: the run whose end
    // it follows) only while no start or stop came after that run.
    bool mayStart(std::optional<uint64_t> after) const;
    // Whether a start has its number and has not ended.
    bool startsUnderWay() const;
    // Takes the next number for a start that mayStart allowed, counted under way.
    [[nodiscard]] Start begin();
    // Takes the next number for a stop: every run before it falls silent. Its number.
    uint64_t stop();
    // Records `child`, spawned by run `number`, among those close() kills. Whether the run is
    // still current; false: a stop, a newer start or close came while it was being spawned, and
    // the start must end it with endLate().
    [[nodiscard]] bool recordSpawned(uint64_t number, const std::shared_ptr<ChildProcess>& child);
    // No start from now on (stops the pauses as well). The children recorded and not yet
    // reaped, for endAll().
    [[nodiscard]] std::vector<std::shared_ptr<ChildProcess>> close();

    // ---- without the lock -------------------------------------------------------------------

    // Kills a late start's own child (with a quit's patience once closed) and reaps it, or
    // leaves it to the reaper once the patience has run out; its end is logged.
    void endLate(const std::shared_ptr<ChildProcess>& child);
    // Waits for `child` to end (one waiter at a time, as ChildProcess allows) and logs its end.
    // `lastWords` runs once it has ended, before the line: the owner's output reader may handle
    // the child's last lines first. Once the child has been killed and has not ended within the
    // kill's patience: logged, left to the reaper, and nothing.
    std::optional<Status> awaitEnd(const std::shared_ptr<ChildProcess>& child,
                                   const std::function<void()>& lastWords = {});
    // Waits `pause` (before a restart of run `number`) unless a stop or close cuts it short; true
    // when it ran out and no start, stop or close came meanwhile. Waits on `changed`, the lock
    // released meanwhile.
    bool pause(uint64_t number, std::chrono::milliseconds pause);
    // After close(): kills `unreaped` with a quit's patience, then waits until no start is under
    // way; each of those has ended its own child by then. Bounded: a start under way ends once
    // its spawn returns.
    void endAll(const std::vector<std::shared_ptr<ChildProcess>>& unreaped);

    // How a child's end reads in the log: "<nil>" for a clean exit, else the status's text.
    static std::string endText(const Status& outcome);

private:
    std::mutex& mu_;
    std::condition_variable& changed_;
    const std::string name_;
    const Log log_;

    // Under mu_.
    bool closed_ = false;
    uint64_t newest_ = 0;
    int starting_ = 0;
    // Every child recorded and not yet known to be reaped: close shortens the waits on them all.
    std::vector<std::weak_ptr<ChildProcess>> launched_;
};

}  // namespace tolvar

#pragma once
// The tunnel supervisor: runs cloudflared, reads its error output for the public URL, warms up
// the model and the tunnel, announces the connect code, reports a client that dies and starts it
// again with a back-off.
//
// Each launch is one run with three threads of the supervisor's group: the output reader (reads
// every line as it comes, so the client never blocks on a full pipe), the warm-up worker (takes
// the URLs the reader found, one warm-up cycle after the other) and the exit watcher (reaps the
// client, reports it, restarts it when nobody asked it to end).
//
// The runs follow the rules of every supervised child (support/child_runs.hpp): starts and
// stops are numbered and only the newest run speaks; a start that a stop or shutdown overtook
// while it was spawning kills and reaps its own client; the restart pause ends at a stop; every
// end is logged; and once shutdown() returns no client of this supervisor runs, whichever
// thread was starting one.
//
// A killed client that does not end (stuck in the kernel) is waited for within the kill's
// patience (ChildProcess), then logged and left to the reaper: quit does not wait for it longer.
//
// Thread safety: every public method may be called from any thread, except shutdown() from one
// of the supervisor's own threads. Lock order: mu_, then the board's or the key's.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/cancellation.hpp"
#include "support/child_runs.hpp"
#include "support/line_reader.hpp"
#include "support/thread_group.hpp"
#include "support/unique_fd.hpp"

namespace tolvar {

struct Settings;
class StatusBoard;
class ChildProcess;
class LineReader;
namespace gateway {
class LinkKey;
}
namespace tunnel {
class UrlPattern;
}

class Tunnel {
public:
    // Warms up the way from the public `url` to the model before its code is shown; returns
    // early once `stop` is cancelled (the client ended or was stopped). Called on the warm-up
    // worker, without the supervisor's lock.
    using WarmUps = std::function<void(const std::string& url, const Cancellation& stop)>;

    // `gatewayPort` names the port the client publishes; `key` is the gateway's door key, which
    // the connect code carries.
    Tunnel(const Settings& settings, StatusBoard& board, std::function<int64_t()> gatewayPort,
           gateway::LinkKey& key, WarmUps warmUps);
    ~Tunnel();  // shuts down
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    // Launches the client for the gateway's port; returns once it runs (or failed: error status).
    void startTunnel();
    // The same, unless a client runs or is being started: a second run of the pipeline ("Try
    // again") leaves the tunnel that is up alone. A client that has ended (a restart pending)
    // is started at once. Whether it started one.
    bool startUnlessRunning();
    // SIGKILL, status "stopped" without an event, no restart.
    void stopTunnel();

    // The newest client launched (possibly ended), or null.
    std::shared_ptr<ChildProcess> tunnelCmd() const;

    // After a dropped model is up, or a run of the pipeline that found the client running: the
    // stored code is announced again while the client that it points to runs ("disconnected"
    // when it does not), unless a warm-up cycle will announce, or the client that runs has yet
    // to show a code of its own.
    void announceAfterSwap();

    // "New link": a new key, so the old link opens nothing from now on, and a new code for the
    // stored URL, shown at once while connected. The client and the server keep running.
    void newLink();

    // Stops for good: no launch from now on, the client killed, warm-ups cancelled, starts under
    // way on other threads ended with their clients, every thread joined.
    void shutdown();

private:
    struct Run;

    // Launches unless closed or (restarts) a start or stop newer than `expected` happened, and
    // with `unlessRunning`, unless a client runs or is being started.
    // Whether it launched.
    bool launch(std::optional<uint64_t> expected, bool unlessRunning = false);
    // The launch numbered `number`; ends (and reaps) its own client when a stop or shutdown came
    // meanwhile.
    void startRun(uint64_t number);
    void readOutput(std::shared_ptr<Run> run, LineReader& reader, UniqueFd spare, const tunnel::UrlPattern& pattern);
    void warmUpEachURL(std::shared_ptr<Run> run);
    void warmUp(Run& run, const std::string& url);
    void watchExit(std::shared_ptr<Run> run);
    bool isCurrent(const Run& run) const;  // needs mu_

    const Settings& settings_;
    StatusBoard& board_;
    std::function<int64_t()> gatewayPort_;
    gateway::LinkKey& key_;
    const WarmUps warmUps_;
    InterruptPipe interrupt_;  // fired by shutdown: output readers stop

    mutable std::mutex mu_;  // guards the fields below
    std::condition_variable wake_;
    ChildRuns runs_;  // the run numbers, starts under way, closing: under mu_
    bool stopped_ = false;
    std::shared_ptr<Run> current_;
    bool cycleRunning_ = false;  // from a URL's "warming_up" until its announcement
    int failures_ = 0;           // exits since the last "connected"

    ThreadGroup threads_;
};

}  // namespace tolvar

// The tunnel supervisor. See supervisor.hpp for its threads and the numbering of starts.
#include "app/tunnel/supervisor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/gateway/link_key.hpp"
#include "app/provisioning/data_dir.hpp"
#include "app/tunnel/connect_code.hpp"
#include "app/tunnel/url_pattern.hpp"
#include "support/cancellation.hpp"
#include "support/child_process.hpp"
#include "support/line_reader.hpp"

namespace tolvar {
namespace {
constexpr std::size_t kMaxTunnelLine = 64 * 1024;
}  // namespace

// One launched client. `exited` and `announced` are guarded by the supervisor's mu_; the URL
// queue by `m`.
struct Tunnel::Run {
    explicit Run(uint64_t n) : number(n) {}
    const uint64_t number;
    std::shared_ptr<ChildProcess> child;
    bool exited = false;
    bool announced = false;  // its code has been shown ("connected")
    Cancellation warmups;  // cancelled when the client ends or is stopped

    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> urls;
    bool outputEnded = false;

    void endOutput() {
        {
            std::lock_guard lock(m);
            outputEnded = true;
        }
        cv.notify_all();
    }
};

Tunnel::Tunnel(const Settings& settings, StatusBoard& board, std::function<int64_t()> gatewayPort,
               gateway::LinkKey& key, WarmUps warmUps)
    : settings_(settings),
      board_(board),
      gatewayPort_(std::move(gatewayPort)),
      key_(key),
      warmUps_(std::move(warmUps)),
      runs_(mu_, wake_, "cloudflared", [this](const std::string& line) { board_.addLog(line); }) {}

Tunnel::~Tunnel() { shutdown(); }

std::shared_ptr<ChildProcess> Tunnel::tunnelCmd() const {
    std::lock_guard lock(mu_);
    return current_ ? current_->child : nullptr;
}

bool Tunnel::isCurrent(const Run& run) const { return current_.get() == &run && !stopped_ && !runs_.closed(); }

void Tunnel::startTunnel() { launch(std::nullopt); }

bool Tunnel::startUnlessRunning() { return launch(std::nullopt, true); }

bool Tunnel::launch(std::optional<uint64_t> expected, bool unlessRunning) {
    // Until it is destroyed, shutdown waits for this start.
    std::optional<ChildRuns::Start> start;
    Notice starting;
    {
        std::lock_guard lock(mu_);
        if (!runs_.mayStart(expected)) return false;
        // Checked with the number taken: a restart that starts meanwhile is either seen here or
        // superseded by this start.
        if (unlessRunning && (runs_.startsUnderWay() || (current_ && !current_->exited && !stopped_))) return false;
        if (!expected) {
            stopped_ = false;
            failures_ = 0;
        }
        start = runs_.begin();
        // Set with the number: a stop that comes before the launch goes on has the last word.
        starting = board_.startingNotice();
    }
    board_.publish(std::move(starting));
    startRun(start->number());
    return true;
}

void Tunnel::startRun(uint64_t number) {
    std::string program = getCloudflaredPath();
    if (program.empty()) return board_.setError("cloudflared not found");
    auto pattern = tunnel::UrlPattern::compile(settings_.tunnelDomain);
    if (!pattern) return board_.setError("Failed to start cloudflared: " + pattern.error().text());

    auto pipe = makePipe();
    UniqueFd spare;
    if (pipe) {
        int dup = ::fcntl(pipe->read.get(), F_DUPFD_CLOEXEC, 0);
        if (dup < 0) pipe = fail(std::string("dup: ") + std::strerror(errno));
        spare = UniqueFd(dup);
    }
    if (!pipe) return board_.setError("Failed to create pipe: " + pipe.error().text());

    SpawnOptions opts;
    opts.program = program;
    // The address, not "localhost": that may resolve to ::1 first, where the gateway does not listen.
    opts.args = {"tunnel", "--url", "http://127.0.0.1:" + std::to_string(gatewayPort_())};
    opts.stderrFd = std::move(pipe->write);
    // A client that outlived the app would keep the public URL up with nobody behind it.
    opts.leashed = true;
    opts.recordDir = getChildRecordsDir();
    auto child = ChildProcess::spawn(std::move(opts));
    if (!child) return board_.setError("Failed to start cloudflared: " + child.error().text());

    auto run = std::make_shared<Run>(number);
    run->child = *child;
    bool late;
    {
        std::lock_guard lock(mu_);
        // Shutdown, or a newer start or stop, came while the client was being launched: it found
        // no client to kill, so this launch ends its own below.
        late = !runs_.recordSpawned(number, run->child);
        if (!late) current_ = run;
    }
    auto reader = std::make_shared<LineReader>(
        [&] {
            std::vector<UniqueFd> fds;
            fds.push_back(std::move(pipe->read));
            return fds;
        }(),
        kMaxTunnelLine, interrupt_.fd());
    auto sparePtr = std::make_shared<UniqueFd>(std::move(spare));
    auto patternPtr = std::make_shared<tunnel::UrlPattern>(std::move(*pattern));
    bool watched = !late &&
                   threads_.spawn([this, run, reader, sparePtr, patternPtr] {
                       readOutput(run, *reader, std::move(*sparePtr), *patternPtr);
                   }) &&
                   threads_.spawn([this, run] { warmUpEachURL(run); }) && threads_.spawn([this, run] { watchExit(run); });
    if (!watched) {
        // Nothing may outlive the stop: end the client here and reap it before this start ends.
        run->warmups.cancel();
        runs_.endLate(run->child);
        run->endOutput();
    }
}

void Tunnel::readOutput(std::shared_ptr<Run> run, LineReader& reader, UniqueFd spare,
                        const tunnel::UrlPattern& pattern) {
    for (;;) {
        auto line = reader.next();
        if (!line) {
            board_.addLog("Tunnel output reading stopped: " + line.error().text());
            // Closing the pipe would kill the client with SIGPIPE; leaving it unread would block it.
            std::vector<UniqueFd> rest;
            rest.push_back(std::move(spare));
            drainPipes(std::move(rest), interrupt_.fd());
            break;
        }
        if (!*line) break;
        if (auto url = pattern.find(**line)) {
            {
                std::lock_guard lock(run->m);
                run->urls.push_back(*url);
            }
            run->cv.notify_all();
        }
    }
    run->endOutput();
}

void Tunnel::warmUpEachURL(std::shared_ptr<Run> run) {
    for (;;) {
        std::string url;
        {
            std::unique_lock lock(run->m);
            run->cv.wait(lock, [&] { return !run->urls.empty() || run->outputEnded; });
            if (run->urls.empty()) return;
            url = std::move(run->urls.front());
            run->urls.pop_front();
        }
        warmUp(*run, url);
    }
}

void Tunnel::warmUp(Run& run, const std::string& url) {
    // A URL from a client that has already gone, been replaced or been stopped announces nothing.
    Notice warming;
    {
        std::lock_guard lock(mu_);
        if (!isCurrent(run) || run.exited) return;
        cycleRunning_ = true;
        warming = board_.warmingUpNotice(url);
    }
    board_.addLog("Exposing to internet");
    board_.publish(std::move(warming));

    warmUps_(url, run.warmups);

    // A client that died during the warm-ups gets no code: its tunnel is gone. When it died
    // with an error its exit watcher has already said "disconnected"; a clean exit says nothing
    // there, so it is said here. The code carries the newest key: "New link" may have made one
    // while it was drawn.
    Notice outcome;
    auto made = [](const Result<std::string>& code) {
        return code ? std::optional<std::string>(*code) : std::nullopt;
    };
    for (bool drawn = false; !drawn;) {
        const auto link = key_.current();
        auto code = generateQRCode(url, link.key);
        auto pageCode = generateChatPageQRCode(url, link.key);
        std::lock_guard lock(mu_);
        if (key_.serial() != link.serial) continue;
        drawn = true;
        cycleRunning_ = false;
        if (isCurrent(run)) {
            if (!run.exited) {
                outcome = board_.connectedNotice(made(code), made(pageCode));
                run.announced = true;
                failures_ = 0;
            } else if (board_.status() != status::Disconnected) {
                outcome = board_.disconnectedNotice();
            }
        }
    }
    board_.publish(std::move(outcome));
}

void Tunnel::newLink() {
    key_.rotate();
    const auto link = key_.current();
    const std::string url = board_.publicURL();
    if (url.empty()) return;  // no code yet: the first one carries the new key
    auto code = generateQRCode(url, link.key);
    auto pageCode = generateChatPageQRCode(url, link.key);
    if (!code || !pageCode) return;
    Notice notice;
    {
        std::lock_guard lock(mu_);
        // A newer link draws its own codes; a warm-up cycle under way draws them with this key.
        if (key_.serial() != link.serial || cycleRunning_ || runs_.closed()) return;
        notice = board_.newCodeNotice(*code, *pageCode);
    }
    board_.publish(std::move(notice));
}

void Tunnel::watchExit(std::shared_ptr<Run> run) {
    auto ended = runs_.awaitEnd(run->child);
    if (!ended) {
        // Killed (a stop, quit) and still not gone: left to the reaper.
        {
            std::lock_guard lock(mu_);
            run->exited = true;
        }
        run->warmups.cancel();
        return;
    }
    Status outcome = std::move(*ended);
    Notice disconnected;
    std::optional<std::chrono::milliseconds> pause;
    {
        std::lock_guard lock(mu_);
        // Marked before the warm-ups are cancelled: a cycle cut short by the cancel must find
        // its client gone, not announce it.
        run->exited = true;
        if (isCurrent(*run)) {
            if (!outcome) disconnected = board_.disconnectedNotice();
            // Nobody asked for this end: start again, waiting longer after each failure in a row,
            // and for ever, so the app comes back by itself after the network does.
            if (settings_.tunnelRestart.enabled) pause = settings_.tunnelRestart.pauseAfter(++failures_);
        }
    }
    run->warmups.cancel();  // its tunnel is gone: nothing to warm up any more
    board_.publish(std::move(disconnected));
    if (!pause || !runs_.pause(run->number, *pause)) return;
    board_.addLog("Tunnel restarted after exit: " + ChildRuns::endText(outcome));
    launch(run->number);
}

void Tunnel::announceAfterSwap() {
    Notice notice;
    {
        std::lock_guard lock(mu_);
        if (cycleRunning_ || runs_.closed() || stopped_) return;
        bool alive = current_ && !current_->child->exited();
        // A client that has not shown a code yet shows its own when its warm-up cycle ends.
        if (alive && !current_->announced) return;
        notice = board_.reconnectedNotice(alive);
    }
    board_.publish(std::move(notice));
}

void Tunnel::stopTunnel() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mu_);
        runs_.stop();
        stopped_ = true;
        run = current_;
        board_.markStopped();
    }
    wake_.notify_all();
    if (run) {
        run->warmups.cancel();
        run->child->kill();
    }
}

void Tunnel::shutdown() {
    std::shared_ptr<Run> run;
    std::vector<std::shared_ptr<ChildProcess>> unreaped;
    {
        std::lock_guard lock(mu_);
        unreaped = runs_.close();
        run = current_;
        board_.markStopped();
    }
    wake_.notify_all();
    interrupt_.fire();
    if (run) run->warmups.cancel();
    // Every client not yet reaped is killed, and a start under way on another thread (the
    // pipeline's) has ended its own by the time this returns: after that no client of ours runs.
    runs_.endAll(unreaped);
    threads_.joinAll();
}

}  // namespace tolvar

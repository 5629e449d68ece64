// The tunnel supervisor: runs cloudflared, watches its error output for the public URL, warms up
// the model and the tunnel, announces the connect code, and reports a client that dies.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "app/app.hpp"
#include "app/core/settings.hpp"
#include "app/tunnel/url_pattern.hpp"
#include "support/child_process.hpp"
#include "support/line_reader.hpp"

namespace tolvar {
namespace {

constexpr std::size_t kMaxTunnelLine = 64 * 1024;

// One launched client, shared by its two watchers. `exited` is guarded by App::mu.
struct TunnelRun {
    std::shared_ptr<ChildProcess> cmd;
    bool exited = false;
};

// Whether this client still speaks for the tunnel: it is the newest one and nobody stopped it.
// Needs mu.
bool isCurrent(const App& app, const TunnelRun& run) {
    return app.tunnelCmd == run.cmd && app.status != status::Stopped && !app.shuttingDown;
}

// Keeps reading a stream nobody parses any more, so the client never blocks on a full pipe.
void drain(int fd) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

void watchOutput(App* app, std::shared_ptr<TunnelRun> run, LineReader reader, UniqueFd spare,
                 tunnel::UrlPattern pattern, int64_t port) {
    for (;;) {
        auto line = reader.next();
        if (!line) {
            app->addLog("Tunnel output reading stopped: " + line.error().text());
            drain(spare.get());
            return;
        }
        if (!*line) return;
        auto url = pattern.find(**line);
        if (!url) continue;

        // A line from a client that has already gone, been replaced or been stopped announces
        // nothing.
        {
            std::lock_guard lock(app->mu);
            if (!isCurrent(*app, *run) || run->exited) continue;
            app->tunnelURL = *url;
            app->status = status::WarmingUp;
            app->tunnelCycleRunning = true;
        }
        app->addLog("Exposing to internet");
        app->emitStatus(status::WarmingUp, *url, "");

        app->addLog("Warming up model before showing QR...");
        app->warmupModel(port);
        app->addLog("Warming up tunnel\u2026");
        app->warmupTunnel(*url);
        auto code = app->generateQRCode(*url);

        // A client that died during the warm-ups gets no code: its tunnel is gone. When it died
        // with an error its exit watcher has already said "disconnected"; a clean exit says
        // nothing there, so it is said here.
        enum class Say { Nothing, Connected, Disconnected } say = Say::Nothing;
        {
            std::lock_guard lock(app->mu);
            app->tunnelCycleRunning = false;
            if (isCurrent(*app, *run)) {
                if (!run->exited) {
                    if (code) app->qrCodeData = *code;
                    app->status = status::Connected;
                    say = Say::Connected;
                } else if (app->status != status::Disconnected) {
                    app->status = status::Disconnected;
                    say = Say::Disconnected;
                }
            }
        }
        if (say == Say::Connected) app->emitStatus(status::Connected, *url, code ? *code : "");
        if (say == Say::Disconnected) app->emitStatus(status::Disconnected, "", "");
    }
}

void watchExit(App* app, std::shared_ptr<TunnelRun> run) {
    Status outcome = run->cmd->wait();
    bool disconnected = false;
    {
        std::lock_guard lock(app->mu);
        run->exited = true;
        if (!outcome && isCurrent(*app, *run)) {
            app->status = status::Disconnected;
            disconnected = true;
        }
    }
    if (disconnected) app->emitStatus(status::Disconnected, "", "");
}

}  // namespace

void App::startTunnel() {
    int64_t port;
    {
        std::lock_guard lock(mu);
        if (shuttingDown) return;
        status = status::Starting;
        port = targetPort;
    }
    emitStatus(status::Starting, "", "");

    std::string program = getCloudflaredPath();
    if (program.empty()) {
        setError("cloudflared not found");
        return;
    }
    auto pattern = tunnel::UrlPattern::compile(settings().tunnelDomain);
    if (!pattern) {
        setError("Failed to start cloudflared: " + pattern.error().text());
        return;
    }

    auto pipe = makePipe();
    UniqueFd spare;
    if (pipe) {
        int dup = ::fcntl(pipe->read.get(), F_DUPFD_CLOEXEC, 0);
        if (dup < 0) pipe = fail(std::string("dup: ") + std::strerror(errno));
        spare = UniqueFd(dup);
    }
    if (!pipe) {
        setError("Failed to create pipe: " + pipe.error().text());
        return;
    }

    SpawnOptions opts;
    opts.program = program;
    opts.args = {"tunnel", "--url", "http://localhost:" + std::to_string(port)};
    opts.stderrFd = std::move(pipe->write);
    auto child = ChildProcess::spawn(std::move(opts));
    if (!child) {
        setError("Failed to start cloudflared: " + child.error().text());
        return;
    }

    auto run = std::make_shared<TunnelRun>();
    run->cmd = *child;
    bool late;
    {
        std::lock_guard lock(mu);
        late = shuttingDown;
        if (!late) tunnelCmd = run->cmd;
    }
    if (late) {
        // Shutdown came while the client was being launched: it must not outlive the app.
        run->cmd->kill();
        std::thread([run] { (void)run->cmd->wait(); }).detach();
        return;
    }

    std::vector<UniqueFd> fds;
    fds.push_back(std::move(pipe->read));
    std::thread(watchOutput, this, run, LineReader(std::move(fds), kMaxTunnelLine), std::move(spare),
                std::move(*pattern), port)
        .detach();
    std::thread(watchExit, this, run).detach();
}

void App::stopTunnel() {
    std::shared_ptr<ChildProcess> cmd;
    {
        std::lock_guard lock(mu);
        status = status::Stopped;
        cmd = tunnelCmd;
    }
    if (cmd) cmd->kill();
}

}  // namespace tolvar

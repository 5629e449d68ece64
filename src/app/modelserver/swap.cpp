// The dropped-model swap: a .gguf file dropped on the window replaces the running model until
// the app quits.
//
// Drops can come faster than a server restarts. Each drop takes a ticket, in the order the
// shell reports them; the restart itself (stop, wait for the old process to be gone, pause,
// start) runs under swapMu, one swap at a time, and a swap that sees a newer accepted ticket
// before its start or before its announcement gives way. So two servers never compete for
// llamaPort, the last drop is the model that ends up loaded, and every drop that gives way says
// so in the log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/app.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"

namespace tolvar {
namespace {

// How long a swap waits for the killed server to be gone before it starts the next one anyway.
constexpr std::chrono::seconds kOldServerExitLimit{10};

// Metadata, and that the server will be able to read it: a directory or a file without read
// permission would only fail later, after the running model had been stopped.
Result<int64_t> droppedFileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("stat " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail(path + " is a directory");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
    ::close(fd);
    return static_cast<int64_t>(st.st_size);
}

// Kills the running server and waits (bounded) until its process has ended, so its port is free.
void stopServerAndWait(App& app) {
    std::shared_ptr<ChildProcess> old;
    {
        std::lock_guard lock(app.mu);
        old = app.llamaCmd;
    }
    app.stopLlamaServer();
    if (!old) return;
    auto deadline = std::chrono::steady_clock::now() + kOldServerExitLimit;
    while (!old->exited()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            app.addLog("Previous llama-server has not exited yet; starting the new one anyway");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

uint64_t takeTicket(App& app) {
    std::lock_guard lock(app.mu);
    return ++app.swapTickets;
}

}  // namespace

// The ticket is taken here, on the shell's thread, so drops are ordered as the user made them
// whatever order their tasks happen to run in.
void App::handleFileDrop(int, int, std::vector<std::string> paths) {
    for (const auto& path : paths) {
        if (endsWith(toLower(path), ".gguf")) {
            uint64_t ticket = takeTicket(*this);
            std::thread([this, path, ticket] { loadDroppedModel(path, ticket); }).detach();
            return;
        }
    }
    addLog("Dropped file is not a .gguf model");
}

void App::loadDroppedModel(const std::string& path) { loadDroppedModel(path, takeTicket(*this)); }

void App::loadDroppedModel(const std::string& path, uint64_t ticket) {
    addLog("Loading dropped model: " + path);
    auto size = droppedFileSize(path);
    if (!size) {
        addLog("ERROR: Cannot access dropped file: " + size.error().text());
        return;
    }
    char sizeText[64];
    std::snprintf(sizeText, sizeof sizeText, "%.2f", static_cast<double>(*size) / 1073741824.0);
    addLog(std::string("Dropped model size: ") + sizeText + " GB");

    auto giveWay = [&] { addLog("Dropped model superseded by a newer drop: " + path); };
    bool outdated;
    {
        std::lock_guard lock(mu);
        // A later drop was accepted first: this one is already out of date.
        outdated = swapGeneration > ticket;
        if (!outdated) swapGeneration = ticket;
    }
    if (outdated) return giveWay();
    auto superseded = [&] {
        std::lock_guard lock(mu);
        return swapGeneration != ticket;
    };

    const std::string name = baseName(path);
    emit("app:modelLoading", name);
    {
        std::lock_guard lock(mu);
        status = status::WarmingUp;
    }
    emitStatus(status::WarmingUp, "", "");

    int64_t port;
    {
        std::unique_lock restart(swapMu);
        if (superseded()) return giveWay();
        stopServerAndWait(*this);
        std::this_thread::sleep_for(timings.swapPause);
        if (superseded()) return giveWay();
        if (stopping()) return;

        {
            std::lock_guard lock(mu);
            modelPath = path;
        }
        if (getLlamaServerPath().empty()) {
            addLog("llama-server binary not available, cannot load dropped model");
            setError("llama-server not found. Wait for initial setup to complete.");
            return;
        }
        startLlamaServer();
        std::lock_guard lock(mu);
        port = targetPort;
    }

    warmupModel(port);
    if (superseded()) return giveWay();

    // The stored code is only worth showing while the tunnel that it points to still runs, and
    // only once it belongs to the stored URL: while the tunnel is warming up a new URL, its own
    // "connected" follows.
    enum class Say { Nothing, Connected, Disconnected } say = Say::Nothing;
    std::string url, code;
    {
        std::lock_guard lock(mu);
        url = tunnelURL;
        code = qrCodeData;
        if (!url.empty() && !tunnelCycleRunning && !shuttingDown && status != status::Stopped) {
            bool tunnelAlive = tunnelCmd && !tunnelCmd->exited();
            status = tunnelAlive ? status::Connected : status::Disconnected;
            say = tunnelAlive ? Say::Connected : Say::Disconnected;
        }
    }
    if (say == Say::Connected) emitStatus(status::Connected, url, code);
    if (say == Say::Disconnected) emitStatus(status::Disconnected, "", "");

    emit("app:modelLoaded", name);
    addLog("Dropped model loaded: " + name);
}

}  // namespace tolvar

// The dropped-model swap: a .gguf file dropped on the window replaces the running model until
// the app quits.
//
// Drops can come faster than a server restarts. Each drop takes a ticket, in the order the
// shell reports them; the restart itself (stop, wait for the old process to be gone, pause,
// start) is the model-server supervisor's, one swap at a time, and a swap that sees a newer
// accepted ticket before its start or before its announcement gives way. So two servers never
// compete for the port, the last drop is the model that ends up loaded, and every drop that
// gives way says so in the log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/app.hpp"
#include "app/modelserver/warmup.hpp"
#include "support/files.hpp"

namespace tolvar {
namespace {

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

}  // namespace

// The ticket is taken here, on the shell's thread, so drops are ordered as the user made them
// whatever order their tasks happen to run in.
void App::handleFileDrop(int, int, std::vector<std::string> paths) {
    for (const auto& path : paths) {
        if (endsWith(toLower(path), ".gguf")) {
            uint64_t ticket = server.takeSwapTicket();
            tasks_.spawn([this, path, ticket] { loadDroppedModel(path, ticket); });
            return;
        }
    }
    board.addLog("Dropped file is not a .gguf model");
}

void App::loadDroppedModel(const std::string& path) { loadDroppedModel(path, server.takeSwapTicket()); }

void App::loadDroppedModel(const std::string& path, uint64_t ticket) {
    board.addLog("Loading dropped model: " + path);
    auto size = droppedFileSize(path);
    if (!size) {
        board.addLog("ERROR: Cannot access dropped file: " + size.error().text());
        return;
    }
    char sizeText[64];
    std::snprintf(sizeText, sizeof sizeText, "%.2f", static_cast<double>(*size) / 1073741824.0);
    board.addLog(std::string("Dropped model size: ") + sizeText + " GB");

    auto giveWay = [&] { board.addLog("Dropped model superseded by a newer drop: " + path); };
    // A later drop was accepted first: this one is already out of date.
    if (!server.acceptSwap(ticket)) return giveWay();

    const std::string name = baseName(path);
    board.modelLoading(name);
    board.setWarmingUpForSwap();

    switch (server.restartWith(path, ticket)) {
        case ModelServer::SwapOutcome::Superseded:
            return giveWay();
        case ModelServer::SwapOutcome::ShuttingDown:
            return;
        case ModelServer::SwapOutcome::NoServerProgram:
            board.addLog("llama-server binary not available, cannot load dropped model");
            board.setError("llama-server not found. Wait for initial setup to complete.");
            return;
        case ModelServer::SwapOutcome::Started:
            break;
    }

    warmupModel(gateway.port(), settings.timings, board, stop_, gateway.linkKey().current().key);
    if (server.swapSuperseded(ticket)) return giveWay();

    // The stored code is only worth showing while the tunnel that it points to still runs, and
    // only once it belongs to the stored URL: while the tunnel is warming up a new URL, its own
    // "connected" follows.
    tunnel.announceAfterSwap();
    board.modelLoaded(name);
    board.addLog("Dropped model loaded: " + name);
}

}  // namespace tolvar

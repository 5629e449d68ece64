// The dropped-model swap: a .gguf file dropped on the window replaces the running model until
// the app quits.
//
// A dropped file is outside input, and the model that runs is what the user has: the file is
// checked before the running server is touched (dropped_model.hpp), and a model that passes the
// check but does not load gives way to the one that ran before, which is started again; the page
// hears why, in the server's words.
//
// Drops can come faster than a server restarts. Each drop takes a ticket, in the order the
// shell reports them; the restart itself (stop, wait for the old process to be gone, pause,
// start) is the model-server supervisor's, one swap at a time, and a swap that sees a newer
// accepted ticket before its start or before its announcement gives way. So two servers never
// compete for the port, the last drop is the model that ends up loaded, and every drop that
// gives way says so in the log. The pipeline's first start holds the oldest ticket of all, so
// a dropped model is never replaced by it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/orchestration/app.hpp"
#include "app/modelserver/dropped_model.hpp"
#include "app/orchestration/model_warmup.hpp"
#include "support/files.hpp"

namespace tolvar {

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
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        board.addLog("ERROR: Cannot access dropped file: stat " + path + ": " + std::strerror(errno));
        return;
    }
    char sizeText[64];
    std::snprintf(sizeText, sizeof sizeText, "%.2f", static_cast<double>(st.st_size) / 1073741824.0);
    board.addLog(std::string("Dropped model size: ") + sizeText + " GB");

    // Nothing has changed yet: a file that cannot be a model leaves the running server alone.
    if (auto usable = modelserver::checkDroppedModel(path); !usable) {
        const std::string refused = "Dropped file is not a usable model: " + usable.error().text();
        board.addLog(refused);
        board.sayAboutLlama(refused);
        return;
    }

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
        case ModelServer::SwapOutcome::HandedBack:  // goBack's alone
            return;
        case ModelServer::SwapOutcome::NoServerProgram:
            board.addLog("llama-server binary not available, cannot load dropped model");
            board.setError("llama-server not found. Wait for initial setup to complete.");
            return;
        case ModelServer::SwapOutcome::Started:
            break;
    }

    switch (server.waitForListening(server.llamaCmd())) {
        case ModelServer::LoadOutcome::ShuttingDown:
            return;
        case ModelServer::LoadOutcome::Failed:
            if (server.swapSuperseded(ticket)) return giveWay();
            return giveBackAfterFailedDrop(name, ticket);
        case ModelServer::LoadOutcome::Listening:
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

void App::giveBackAfterFailedDrop(const std::string& name, uint64_t ticket) {
    const std::string reason = server.lastLoadError();
    const std::string failed = "Dropped model failed to load: " + name;
    std::string told = reason.empty() ? failed : failed + ": " + reason;
    board.addLog(reason.empty() ? failed + ": llama-server ended before it was ready" : told);

    switch (server.goBack(ticket)) {
        case ModelServer::SwapOutcome::Superseded:
            return board.addLog("Dropped model superseded by a newer drop: " + name);
        case ModelServer::SwapOutcome::ShuttingDown:
            return;
        case ModelServer::SwapOutcome::NoServerProgram:
            board.addLog("llama-server binary not available, cannot start the previous model again");
            break;
        case ModelServer::SwapOutcome::HandedBack:
            // A first run whose model is still downloading: the pipeline starts it when it is in.
            board.addLog("No earlier model to go back to");
            break;
        case ModelServer::SwapOutcome::Started: {
            const std::string back = baseName(server.modelPath());
            board.addLog("Back to the previous model: " + back);
            auto outcome = server.waitForListening(server.llamaCmd());
            if (outcome == ModelServer::LoadOutcome::ShuttingDown) return;
            if (outcome == ModelServer::LoadOutcome::Listening) {
                warmupModel(gateway.port(), settings.timings, board, stop_, gateway.linkKey().current().key);
                told += "; back to " + back;
            }
            break;
        }
    }
    if (server.swapSuperseded(ticket)) return;
    tunnel.announceAfterSwap();
    board.sayAboutLlama(told);
}

}  // namespace tolvar

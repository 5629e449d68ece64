#pragma once
// How llama-server is launched for a given host and model. Pure functions, thread-safe.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tolvar::modelserver {

// Where no GPU takes layers (a GPU's launch is planned by the fit, gpu_launch.hpp), a model file
// this big or bigger (7 GiB) gets a capped context: on the CPU a long context costs a large model
// more time than it is worth.
inline constexpr uint64_t kLargeModelBytes = 7516192768ULL;
inline constexpr int kLargeModelCtxCap = 8192;

struct LaunchPlan {
    int ctxSize = 0;
    int gpuLayers = 0;
    int totalLayers = 0;  // the model's layers as llama-server counts them; 0: not known
};

// The launch on the CPU alone: no layer offloaded. ctxFromMemory is the host's context size for
// its total memory.
LaunchPlan planLaunch(int ctxFromMemory, uint64_t modelBytes);

// -m MODEL --host 127.0.0.1 --port PORT --ctx-size N --no-warmup --n-gpu-layers L --alias NAME
// The server answers only on the loopback address (the gateway is its one client) and names the
// model by its file name: its path holds the user's account name, and replies go to the phone.
std::vector<std::string> serverArgs(const std::string& modelPath, int64_t port, const LaunchPlan& plan);

// "[a b c]": a list as the log prints it.
std::string bracketList(const std::vector<std::string>& items);

// The ten-character form of a directory listing, e.g. "-rwxr-xr-x".
std::string modeString(mode_t mode);

}  // namespace tolvar::modelserver

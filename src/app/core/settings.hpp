#pragma once
// Everything the backend is configured with, in one value that App receives when it is made:
// addresses of outside services and the pinned archive digests (compiled-in defaults that an
// environment variable may override: that is how tests point the app at local stand-ins), the
// two ports, and the pauses, time limits and restart policy. Read-only once start-up begins.
#include <chrono>
#include <cstdint>
#include <string>

namespace tolvar {

// Pauses and time limits. Defaults are the product's; tests shorten them.
struct Timings {
    std::chrono::milliseconds versionFetchLimit{10'000};
    std::chrono::milliseconds warmupPause{3'000};
    std::chrono::milliseconds warmupExchangeLimit{90'000};
    std::chrono::milliseconds swapPause{1'000};
    std::chrono::milliseconds tunnelWarmupLimit{90'000};
    std::chrono::milliseconds probeLimit{10'000};
    // The GPU probe: a driver that hangs while it is asked costs no more than this.
    std::chrono::milliseconds gpuProbeLimit{10'000};
    // A model or archive download that receives nothing for this long fails instead of hanging.
    std::chrono::milliseconds downloadStallLimit{60'000};
    // A download that fails for a passing reason (the line, a busy server) is tried again after
    // the first pause, doubling up to the longest, until failures have gone on this long in a
    // row; a try that received data starts the count afresh.
    std::chrono::milliseconds downloadRetryFirstPause{1'000};
    std::chrono::milliseconds downloadRetryLongestPause{60'000};
    std::chrono::milliseconds downloadRetryLimit{30 * 60'000};
    // How often a long model download writes its speed and the time left to the log.
    std::chrono::milliseconds downloadReportInterval{5'000};
};

// How a child that exits when nobody asked it to is started again: after firstPause, doubling
// up to longestPause. The model server gives up after `limit` such exits within `window` (a
// server that cannot stay up would otherwise restart for ever); the tunnel client never gives
// up, so the app comes back by itself once the network does. enabled=false: no restarts.
struct RestartPolicy {
    bool enabled = true;
    std::chrono::milliseconds firstPause{1'000};
    std::chrono::milliseconds longestPause{30'000};
    std::chrono::milliseconds window{300'000};
    int limit = 5;

    // The pause before the restart that follows the n-th exit in a row (n >= 1).
    std::chrono::milliseconds pauseAfter(int n) const {
        auto pause = firstPause;
        for (int i = 1; i < n && pause < longestPause; ++i) pause *= 2;
        return pause < longestPause ? pause : longestPause;
    }
};

struct Settings {
    std::string hubBaseURL;                // TOLVAR_HUB_BASE_URL
    std::string releasesBaseURL;           // TOLVAR_RELEASES_BASE_URL
    // TOLVAR_RELEASES_API_URL: GitHub's API, asked for the SHA-256 it states for a release file
    // only when that file's digest below is empty (a build without pins).
    std::string releasesApiURL;
    std::string versionBaseURL;            // TOLVAR_VERSION_BASE_URL (serves /tolvar.txt)
    std::string tunnelDomain;              // TOLVAR_TUNNEL_DOMAIN
    std::string llamaArchiveDigest;        // TOLVAR_LLAMA_ARCHIVE_SHA256
    std::string cloudflaredArchiveDigest;  // TOLVAR_CLOUDFLARED_ARCHIVE_SHA256
    std::string llamaVulkanArchiveDigest;  // TOLVAR_LLAMA_VULKAN_ARCHIVE_SHA256 (Linux)
    // Linux: the Vulkan loader the GPU probe opens (TOLVAR_VULKAN_LOADER; tests name a stand-in),
    // and TOLVAR_CPU_BUILD=1, which skips the probe and runs llama.cpp's CPU build (a driver
    // that misbehaves).
    std::string vulkanLoader;
    bool cpuBuildOnly = false;
    // TOLVAR_CA_BUNDLE (an extra trusted CA file) is read by the HTTP client itself.

    int64_t gatewayPort = 8080;  // the gateway: the one port the tunnel publishes
    int64_t llamaPort = 8081;    // the inference server, on the loopback address
    Timings timings;
    RestartPolicy serverRestart;
    RestartPolicy tunnelRestart;

    // The defaults, with the environment's overrides.
    static Settings fromEnvironment();
};

}  // namespace tolvar

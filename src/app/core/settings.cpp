#include "app/core/settings.hpp"

#include <cstdlib>

#include "app/core/pins.hpp"

namespace tolvar {
namespace {

std::string fromEnv(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string(fallback);
}

// The pins of the platform this build runs on; none where no release is published for it.
struct PlatformPins {
    const char* llama = "";
    const char* llamaVulkan = "";
    const char* cloudflared = "";
};

constexpr PlatformPins hostPins() {
#if defined(__APPLE__)
    return {pins::kLlamaArchiveSha256, "", pins::kCloudflaredArchiveSha256};
#elif defined(__linux__) && defined(__x86_64__)
    return {pins::kLlamaLinuxArchiveSha256, pins::kLlamaLinuxVulkanArchiveSha256, pins::kCloudflaredLinuxSha256};
#else
    return {};
#endif
}

}  // namespace

Settings Settings::fromEnvironment() {
    Settings s;
    s.hubBaseURL = fromEnv("TOLVAR_HUB_BASE_URL", "https://huggingface.co");
    s.releasesBaseURL = fromEnv("TOLVAR_RELEASES_BASE_URL", "https://github.com");
    s.releasesApiURL = fromEnv("TOLVAR_RELEASES_API_URL", "https://api.github.com");
    s.versionBaseURL = fromEnv("TOLVAR_VERSION_BASE_URL", "https://tolvar.app");
    s.tunnelDomain = fromEnv("TOLVAR_TUNNEL_DOMAIN", "trycloudflare.com");
    s.llamaArchiveDigest = fromEnv("TOLVAR_LLAMA_ARCHIVE_SHA256", hostPins().llama);
    s.cloudflaredArchiveDigest = fromEnv("TOLVAR_CLOUDFLARED_ARCHIVE_SHA256", hostPins().cloudflared);
    s.llamaVulkanArchiveDigest = fromEnv("TOLVAR_LLAMA_VULKAN_ARCHIVE_SHA256", hostPins().llamaVulkan);
    s.vulkanLoader = fromEnv("TOLVAR_VULKAN_LOADER", "libvulkan.so.1");
    s.cpuBuildOnly = fromEnv("TOLVAR_CPU_BUILD", "") == "1";
    return s;
}

}  // namespace tolvar

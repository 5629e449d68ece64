#include "app/core/settings.hpp"

#include <cstdlib>

#include "app/provisioning/release_assets.hpp"

namespace tolvar {
namespace {

std::string fromEnv(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string(fallback);
}

}  // namespace

Settings Settings::fromEnvironment() {
    Settings s;
    s.hubBaseURL = fromEnv("TOLVAR_HUB_BASE_URL", "https://huggingface.co");
    s.releasesBaseURL = fromEnv("TOLVAR_RELEASES_BASE_URL", "https://github.com");
    s.releasesApiURL = fromEnv("TOLVAR_RELEASES_API_URL", "https://api.github.com");
    s.versionBaseURL = fromEnv("TOLVAR_VERSION_BASE_URL", "https://tolvar.app");
    s.tunnelDomain = fromEnv("TOLVAR_TUNNEL_DOMAIN", "trycloudflare.com");
    s.llamaArchiveDigest = fromEnv("TOLVAR_LLAMA_ARCHIVE_SHA256", pinnedLlamaDigest());
    s.cloudflaredArchiveDigest = fromEnv("TOLVAR_CLOUDFLARED_ARCHIVE_SHA256", pinnedCloudflaredDigest());
    s.llamaVulkanArchiveDigest = fromEnv("TOLVAR_LLAMA_VULKAN_ARCHIVE_SHA256", pinnedLlamaVulkanDigest());
    s.vulkanLoader = fromEnv("TOLVAR_VULKAN_LOADER", "libvulkan.so.1");
    s.cpuBuildOnly = fromEnv("TOLVAR_CPU_BUILD", "") == "1";
    return s;
}

}  // namespace tolvar

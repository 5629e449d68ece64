#include "app/provisioning/release_assets.hpp"

#include "app/core/settings.hpp"
#include "app/core/pins.hpp"

namespace tolvar {

std::optional<Platform> hostPlatform() {
#if defined(__APPLE__)
    return Platform::MacArm64;
#elif defined(__linux__) && defined(__x86_64__)
    return Platform::LinuxX64;
#else
    return std::nullopt;
#endif
}

ReleaseAsset llamaAsset(Platform platform, const Settings& settings, LlamaBuild build) {
    const std::string tag = pins::kLlamaReleaseTag;
    // A Mac has one build, with Metal inside.
    const bool vulkan = build == LlamaBuild::Vulkan && platform == Platform::LinuxX64;
    ReleaseAsset a;
    a.what = "llama.cpp";
    a.release = vulkan ? tag + "-vulkan" : tag;
    a.repo = "ggml-org/llama.cpp";
    a.tag = tag;
    a.assetName = "llama-" + tag +
                  (platform == Platform::MacArm64 ? "-bin-macos-arm64.tar.gz"
                   : vulkan                       ? "-bin-ubuntu-vulkan-x64.tar.gz"
                                                  : "-bin-ubuntu-x64.tar.gz");
    a.url = settings.releasesBaseURL + "/" + a.repo + "/releases/download/" + tag + "/" + a.assetName;
    a.digest = vulkan ? settings.llamaVulkanArchiveDigest : settings.llamaArchiveDigest;
    a.shape = AssetShape::TarGz;
    a.layout = platform == Platform::MacArm64 ? AssetLayout::MacDylibs : AssetLayout::LinuxSoChains;
    a.folder = "llama.cpp";
    a.program = "llama-server";
    a.checkLinkedLibraries = true;
    a.platform = platform;
    return a;
}

ReleaseAsset cloudflaredAsset(Platform platform, const Settings& settings) {
    const std::string version = pins::kCloudflaredVersion;
    ReleaseAsset a;
    a.what = "cloudflared";
    a.release = version;
    a.repo = "cloudflare/cloudflared";
    a.tag = version;
    a.assetName = platform == Platform::MacArm64 ? "cloudflared-darwin-arm64.tgz" : "cloudflared-linux-amd64";
    a.url = settings.releasesBaseURL + "/" + a.repo + "/releases/download/" + version + "/" + a.assetName;
    a.digest = settings.cloudflaredArchiveDigest;
    a.shape = platform == Platform::MacArm64 ? AssetShape::TarGz : AssetShape::Binary;
    a.layout = AssetLayout::ProgramOnly;
    a.folder = "cloudflared";
    a.program = "cloudflared";
    a.platform = platform;
    return a;
}

}  // namespace tolvar

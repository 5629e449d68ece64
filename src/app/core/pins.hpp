#pragma once
// The pinned releases and the SHA-256 digests of the files the app downloads, one per platform.
// scripts/pin-digests rewrites every digest. Where a digest is empty (a build from source), the
// installer checks that download against the SHA-256 GitHub states for it (stated_digest.hpp);
// a release pins every one (cmake/pins.cmake).
namespace tolvar::pins {

inline constexpr const char* kLlamaReleaseTag = "b7668";
inline constexpr const char* kCloudflaredVersion = "2025.11.1";

// macOS on Apple silicon: llama-<tag>-bin-macos-arm64.tar.gz and cloudflared-darwin-arm64.tgz.
inline constexpr const char* kLlamaArchiveSha256 = "";
inline constexpr const char* kCloudflaredArchiveSha256 = "";

// Linux x86_64: llama-<tag>-bin-ubuntu-x64.tar.gz (the CPU build), the bare
// cloudflared-linux-amd64, and llama-<tag>-bin-ubuntu-vulkan-x64.tar.gz (the Vulkan build, for a
// machine with a Vulkan GPU).
inline constexpr const char* kLlamaLinuxArchiveSha256 = "";
inline constexpr const char* kCloudflaredLinuxSha256 = "";
inline constexpr const char* kLlamaLinuxVulkanArchiveSha256 = "";

}  // namespace tolvar::pins

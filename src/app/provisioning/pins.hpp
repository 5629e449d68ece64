#pragma once
// The pinned releases and the SHA-256 digests of their archives. scripts/pin-digests rewrites
// the two digests. An empty digest makes the installer refuse to install that component.
namespace tolvar::pins {

inline constexpr const char* kLlamaReleaseTag = "b7668";
inline constexpr const char* kLlamaArchiveSha256 = "";

inline constexpr const char* kCloudflaredVersion = "2025.11.1";
inline constexpr const char* kCloudflaredArchiveSha256 = "";

}  // namespace tolvar::pins

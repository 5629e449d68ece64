#pragma once
// Which release files the app downloads on each platform and where their files land: the one
// place that knows. The installer (release_install.cpp) follows what it is given here.
//
// Thread-safe: plain values built from the settings.
#include <optional>
#include <string>

namespace tolvar {

struct Settings;

enum class Platform { MacArm64, LinuxX64 };

// The platform this build runs on; std::nullopt where no release is published for it (the app
// then only uses programs found on PATH).
std::optional<Platform> hostPlatform();

// Which llama.cpp build: the platform's standard one (Metal inside on a Mac, the CPU build on
// Linux), or on Linux the Vulkan build for a machine with a Vulkan GPU.
enum class LlamaBuild { Standard, Vulkan };

enum class AssetShape {
    TarGz,   // a gzip-compressed tar; the wanted entries are taken flat
    Binary,  // the downloaded file is the program itself
};

// How the entries of a runtime archive are taken.
enum class AssetLayout {
    ProgramOnly,  // the first regular file named like the program
    // macOS: regular files only (the program, .dylib, .metal, .so, .dll); the archive's own links
    // are skipped and the short .dylib names made from the versioned ones.
    MacDylibs,
    // Linux: the program and the .so chains (libx.so, libx.so.0, libx.so.0.0.1) as the archive
    // has them, links included; a link must name a file beside it.
    LinuxSoChains,
};

struct ReleaseAsset {
    std::string what;       // "llama.cpp" / "cloudflared": for logs and errors
    std::string release;    // the tag or version, and the build when there are several
                            // ("b7668-vulkan"); the install's marker names it
    std::string repo;       // "ggml-org/llama.cpp": the GitHub repository that publishes it
    std::string tag;        // its release's tag ("b7668")
    std::string assetName;  // the file's name on the release page
    std::string url;
    // The pinned SHA-256 (hex) of the downloaded file; "" when this build pins none, and the
    // installer then checks the file against the digest GitHub states for it (stated_digest.hpp).
    std::string digest;
    AssetShape shape = AssetShape::TarGz;
    AssetLayout layout = AssetLayout::ProgramOnly;
    std::string folder;   // the install folder, inside the data directory
    std::string program;  // the program inside the folder
    // The program is checked to be one for this machine, and every library it links to be
    // present in the folder (or, for a system library on Linux, on the system).
    bool checkLinkedLibraries = false;
    Platform platform = Platform::MacArm64;
};

// The llama.cpp runtime and the tunnel client for `platform`; the URL and digest come from the
// settings (whose defaults are the host platform's pins). Both llama.cpp builds install into the
// same folder: the marker tells which one is there.
ReleaseAsset llamaAsset(Platform platform, const Settings& settings, LlamaBuild build = LlamaBuild::Standard);
ReleaseAsset cloudflaredAsset(Platform platform, const Settings& settings);

// The marker written last into a finished install folder; it holds the release and a newline.
inline constexpr const char* kReleaseMarker = ".release";

}  // namespace tolvar

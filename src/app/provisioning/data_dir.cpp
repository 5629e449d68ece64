// The data directory: where everything the app installs lives, and how programs are found.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "app/provisioning/data_dir.hpp"

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/provisioning/release_install.hpp"
#include "app/provisioning/download_record.hpp"
#include "support/files.hpp"

namespace tolvar {
namespace {

void makeDirs(const std::string& path) {
    // Creates each missing element; failures surface later as errors of whoever uses the path.
    for (std::size_t pos = path.find('/', 1); ; pos = path.find('/', pos + 1)) {
        std::string prefix = pos == std::string::npos ? path : path.substr(0, pos);
        if (!prefix.empty()) ::mkdir(prefix.c_str(), 0755);
        if (pos == std::string::npos) break;
    }
}

// A finished install of the pinned release first. On macOS only that one: a llama-server found
// elsewhere (Intel Homebrew's in /usr/local/bin runs under Rosetta, without Metal, in any
// version) is never used. Elsewhere, and for the tunnel client, then PATH; on macOS then
// Homebrew's folders, which an app started from Finder does not have on PATH.
std::string locateProgram(const ReleaseAsset& asset, bool searchElsewhere) {
    std::string installed = installedProgram(getAppDataDir(), asset);
    if (!installed.empty() || !searchElsewhere) return installed;
    std::string found = lookPath(asset.program);
#ifdef __APPLE__
    // Started from Finder, PATH is /usr/bin:/bin:/usr/sbin:/sbin, which holds no Homebrew copy.
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"}) {
        if (found.empty()) found = lookPath(joinPath(dir, asset.program));
    }
#endif
    return found;
}

Platform platformOrLinux() { return hostPlatform().value_or(Platform::LinuxX64); }

}  // namespace

std::string getAppDataDir() {
#ifdef __APPLE__
    const char* home = std::getenv("HOME");
    std::string dir = joinPath(joinPath(joinPath(home ? home : "", "Library"), "Application Support"), "Tolvar");
#else
    std::string dir = joinPath(xdgBaseDir("XDG_DATA_HOME", ".local/share"), "Tolvar");
#endif
    makeDirs(dir);
    return dir;
}

std::string getChildRecordsDir() { return joinPath(getAppDataDir(), "children"); }

std::string getModelsDir() {
    std::string dir = joinPath(getAppDataDir(), "models");
    ::mkdir(dir.c_str(), 0755);
    return dir;
}

std::string getLlamaServerPath(LlamaBuild build) {
#ifdef __APPLE__
    constexpr bool elsewhere = false;
#else
    constexpr bool elsewhere = true;
#endif
    std::string found = locateProgram(llamaAsset(platformOrLinux(), Settings{}, build), elsewhere);
    if (!found.empty()) return found;
    // The other build, installed before this machine gained or lost its GPU, still runs.
    const LlamaBuild other = build == LlamaBuild::Vulkan ? LlamaBuild::Standard : LlamaBuild::Vulkan;
    return installedProgram(getAppDataDir(), llamaAsset(platformOrLinux(), Settings{}, other));
}

std::optional<LlamaBuild> installedLlamaBuild(const std::string& program) {
    if (program.empty()) return std::nullopt;
    for (LlamaBuild build : {LlamaBuild::Standard, LlamaBuild::Vulkan}) {
        if (program == installedProgram(getAppDataDir(), llamaAsset(platformOrLinux(), Settings{}, build))) return build;
    }
    return std::nullopt;
}

std::string getCloudflaredPath() { return locateProgram(cloudflaredAsset(platformOrLinux(), Settings{}), true); }

std::string findExistingModel() {
    std::string dir = getModelsDir();
    std::vector<std::string> names;
    if (!listDirSorted(dir, names)) return "";
    for (const auto& name : names) {
        if (endsWith(toLower(name), ".gguf")) return joinPath(dir, name);
    }
    return "";
}

void cleanupPartialDownloads() {
    std::string dir = getModelsDir();
    std::vector<std::string> names;
    if (!listDirSorted(dir, names)) return;
    // With a model in place nothing will be downloaded, so no partial file is worth its space.
    const bool modelPresent = !findExistingModel().empty();
    auto resumable = [&](const std::string& part) {
        struct stat st {};
        return !modelPresent && ::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               readDownloadRecord(part).has_value();
    };
    for (const auto& name : names) {
        std::string path = joinPath(dir, name);
        std::string part;
        if (endsWith(toLower(name), ".part")) {
            part = path;
        } else if (isDownloadRecordName(name)) {
            part = path.substr(0, path.size() - (downloadRecordPath("").size()));
        } else {
            continue;
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (resumable(part)) continue;
        ::unlink(path.c_str());
    }
}

void clearQuarantine(const std::string& dir, StatusBoard& board) {
    // Only the quarantine mark: every other attribute of the user's files stays as it is.
    if (auto cleared = removeAttributeInTree(dir, kQuarantineAttribute); !cleared) {
        board.addLog("Note: could not clear quarantine on " + dir + ": " + cleared.error().text());
        return;
    }
    board.addLog("Cleared quarantine on " + dir);
}

}  // namespace tolvar

// The data directory: where everything the app installs lives, and how programs are found.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "app/provisioning/data_dir.hpp"

#include "app/core/status_board.hpp"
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

std::string locateProgram(const std::string& name) {
    std::string candidate = joinPath(getAppDataDir(), name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
    std::string found = lookPath(name);
#ifdef __APPLE__
    // Started from Finder, PATH is /usr/bin:/bin:/usr/sbin:/sbin, which holds no Homebrew copy.
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"}) {
        if (found.empty()) found = lookPath(joinPath(dir, name));
    }
#endif
    return found;
}

}  // namespace

std::string getAppDataDir() {
    const char* home = std::getenv("HOME");
    std::string dir = joinPath(joinPath(joinPath(home ? home : "", "Library"), "Application Support"), "Tolvar");
    makeDirs(dir);
    return dir;
}

std::string getChildRecordsDir() { return joinPath(getAppDataDir(), "children"); }

std::string getModelsDir() {
    std::string dir = joinPath(getAppDataDir(), "models");
    ::mkdir(dir.c_str(), 0755);
    return dir;
}

std::string getLlamaServerPath() { return locateProgram("llama-server"); }

std::string getCloudflaredPath() { return locateProgram("cloudflared"); }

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

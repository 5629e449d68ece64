// Installing a pinned release: staging folder, checks, one rename, the marker last.
#include "app/provisioning/release_install.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/provisioning/archive.hpp"
#include "app/provisioning/data_dir.hpp"
#include "app/provisioning/linked_libraries.hpp"
#include "app/provisioning/provisioner.hpp"
#include "app/provisioning/release_archive.hpp"
#include "app/provisioning/stated_digest.hpp"
#include "support/files.hpp"
#include "support/unique_fd.hpp"

namespace tolvar {
namespace {

constexpr const char* kStagingPrefix = ".staging-";
constexpr const char* kReplacedPrefix = ".replaced-";
// More links in a chain than any library needs: past this it is a loop.
constexpr int kMaxLinkHops = 16;

std::string osError(const std::string& op, const std::string& path) {
    return op + " " + path + ": " + std::strerror(errno);
}

bool isSoName(const std::string& name) { return endsWith(name, ".so") || name.find(".so.") != std::string::npos; }

bool wantedEntry(const ReleaseAsset& asset, const std::string& name) {
    if (name == asset.program) return true;
    switch (asset.layout) {
        case AssetLayout::ProgramOnly: return false;
        case AssetLayout::MacDylibs:
            return name == asset.program + ".exe" || endsWith(name, ".dylib") || endsWith(name, ".so") ||
                   endsWith(name, ".dll") || endsWith(name, ".metal");
        case AssetLayout::LinuxSoChains: return isSoName(name);
    }
    return false;
}

// A link the install keeps must name a file beside it.
bool bareName(const std::string& target) {
    return !target.empty() && target != "." && target != ".." && target.find('/') == std::string::npos;
}

// Writes a fresh file `dir/name` from `copy(fd)`, executable, flushed. Whatever the staging
// folder already holds under that name (an earlier entry of the same name) is replaced.
Status writeFresh(const std::string& dir, const std::string& name, const std::function<Status(int)>& copy) {
    std::string target = joinPath(dir, name);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return fail(osError("remove", target));
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return fail(osError("open", target));
    if (auto copied = copy(fd.get()); !copied) return copied;
    if (::fchmod(fd.get(), 0755) != 0) return fail(osError("chmod", target));
    if (fullSync(fd.get()) != 0) return fail(osError("sync", target));
    return {};
}

Status copyFile(const std::string& from, int to, const std::string& target) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail(osError("open", from));
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(osError("read", from));
        if (n == 0) return {};
        if (auto w = writeAll(to, buf, static_cast<std::size_t>(n), target); !w) return w;
    }
}

// Where the name `name` of `dir` leads, following links inside the folder: the regular file's
// name, or an error in the archive's words.
Result<std::string> resolveInFolder(const std::string& dir, const std::string& name) {
    std::string at = name;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        std::string path = joinPath(dir, at);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return fail("missing");
        if (S_ISREG(st.st_mode)) return at;
        if (!S_ISLNK(st.st_mode)) return fail("not a file");
        char buf[4096];
        ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
        if (n < 0) return fail("missing");
        std::string target(buf, static_cast<std::size_t>(n));
        if (!bareName(target)) return fail("outside");
        at = target;
    }
    return fail("loop");
}

// Every link in the folder ends at a regular file of the folder.
Status checkLinks(const std::string& dir) {
    std::vector<std::string> names;
    if (!listDirSorted(dir, names)) return fail(osError("open", dir));
    for (const auto& name : names) {
        std::string path = joinPath(dir, name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        auto end = resolveInFolder(dir, name);
        if (end) continue;
        char buf[4096];
        ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
        std::string target = n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
        const std::string why = end.error().text();
        if (why == "loop") return fail("the archive's links loop at " + name);
        if (why == "outside") return fail("the archive's link " + name + " points outside the install folder (" + target + ")");
        return fail("the archive's link " + name + " points at a missing file (" + target + ")");
    }
    return {};
}

// Folders where the system's own libraries live (glibc's loader searches these after the
// program's RUNPATH), with those ld.so.conf adds.
std::vector<std::string> systemLibraryDirs() {
    std::vector<std::string> dirs = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64",
                                     "/lib", "/usr/lib", "/usr/local/lib"};
    std::vector<std::string> confs = {"/etc/ld.so.conf"};
    std::vector<std::string> names;
    if (listDirSorted("/etc/ld.so.conf.d", names)) {
        for (auto& n : names) {
            if (endsWith(n, ".conf")) confs.push_back("/etc/ld.so.conf.d/" + n);
        }
    }
    for (const auto& conf : confs) {
        std::ifstream in(conf);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line[0] == '/') dirs.push_back(line.substr(0, line.find_first_of(" \t#")));
        }
    }
    return dirs;
}

Status checkLinkedLibraries(const ReleaseAsset& asset, const std::string& dir) {
    std::string program = joinPath(dir, asset.program);
    auto libraries = linkedLibraries(program, asset.platform);
    if (!libraries) return std::unexpected(libraries.error());
    std::vector<std::string> systemDirs;
    for (const auto& library : *libraries) {
        std::string name = library;
        if (asset.platform == Platform::MacArm64) {
            // Only what the loader looks for beside the program; /usr/lib and /System are the system's.
            bool beside = false;
            for (const char* prefix : {"@rpath/", "@loader_path/", "@executable_path/"}) {
                if (library.starts_with(prefix)) beside = true;
            }
            if (!beside) continue;
            name = baseName(library);
        }
        if (name.find('/') == std::string::npos && resolveInFolder(dir, name)) continue;
        bool onSystem = false;
        if (asset.platform == Platform::LinuxX64 && name.find('/') == std::string::npos) {
            if (systemDirs.empty()) systemDirs = systemLibraryDirs();
            for (const auto& d : systemDirs) {
                if (::access(joinPath(d, name).c_str(), F_OK) == 0) onSystem = true;
            }
        }
        if (!onSystem) return fail(asset.program + " needs " + library + ", found neither in the release nor on this system");
    }
    return {};
}

std::vector<std::string> splitDots(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

// A name for a folder beside `path` that nothing has yet: PREFIX + FOLDER + "-" + random.
Result<std::string> freshFolder(const std::string& dataDir, const std::string& prefix, const std::string& folder) {
    std::string pattern = joinPath(dataDir, prefix + folder + "-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) return fail(osError("mkdir", pattern));
    return pattern;
}

std::string tempPatternFor(const ReleaseAsset& asset, int& suffixLen) {
    std::string suffix = endsWith(asset.assetName, ".tar.gz") ? ".tar.gz" : endsWith(asset.assetName, ".tgz") ? ".tgz" : "";
    suffixLen = static_cast<int>(suffix.size());
    std::string stem = asset.program == "llama-server" ? "llama" : asset.program;
    return stem + "-XXXXXX" + suffix;
}

// The files an install made before installs had folders of their own lay flat in the data
// directory; a finished install makes them useless.
void removeFlatInstall(const std::string& dataDir, const ReleaseAsset& asset, StatusBoard& board) {
    std::vector<std::string> names;
    if (!listDirSorted(dataDir, names)) return;
    // Those installs took the same files on every platform.
    ReleaseAsset flat = asset;
    if (flat.layout != AssetLayout::ProgramOnly) flat.layout = AssetLayout::MacDylibs;
    bool removed = false;
    for (const auto& name : names) {
        const bool ours = wantedEntry(flat, name);
        std::string path = joinPath(dataDir, name);
        struct stat st {};
        if (!ours || ::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (::unlink(path.c_str()) == 0) removed = true;
    }
    if (removed) board.addLog("Removed the files of an earlier " + asset.what + " install from " + dataDir);
}

}  // namespace

Status unpackRelease(const ReleaseAsset& asset, const std::string& file, const std::string& dir, StatusBoard& board,
                     const InstallObserver& observer) {
    auto tell = [&](const std::string& step) {
        if (observer) observer(step);
    };
    if (asset.shape == AssetShape::Binary) {
        auto written = writeFresh(dir, asset.program, [&](int fd) { return copyFile(file, fd, joinPath(dir, asset.program)); });
        if (!written) return written;
        tell("entry " + asset.program);
    } else {
        auto reader = TarGzReader::open(file);
        if (!reader) return std::unexpected(reader.error());
        for (;;) {
            auto next = reader->next();
            if (!next) return std::unexpected(next.error());
            if (!*next) break;
            const TarEntry& entry = **next;
            // Only the last path element counts, so no entry can name a place outside the folder.
            if (entry.name.empty() || entry.name == "." || entry.name == ".." || !wantedEntry(asset, entry.name)) continue;
            const bool keepLink = entry.symlink && asset.layout == AssetLayout::LinuxSoChains;
            if (!entry.regularFile && !keepLink) continue;

            std::string target = joinPath(dir, entry.name);
            if (keepLink) {
                if (!bareName(entry.linkTarget)) {
                    return fail("the archive's link " + entry.name + " points outside the install folder (" +
                                entry.linkTarget + ")");
                }
                if (::unlink(target.c_str()) != 0 && errno != ENOENT) return fail(osError("remove", target));
                if (::symlink(entry.linkTarget.c_str(), target.c_str()) != 0) return fail(osError("symlink", target));
                board.addLog("Extracting: " + entry.path + " -> " + target + " (link to " + entry.linkTarget + ")");
            } else {
                board.addLog("Extracting: " + entry.path + " -> " + target);
                auto written = writeFresh(dir, entry.name, [&](int fd) { return reader->copyTo(fd, target); });
                if (!written) return written;
            }
            tell("entry " + entry.name);
            if (asset.layout == AssetLayout::ProgramOnly) break;
        }
    }

    struct stat st {};
    std::string program = joinPath(dir, asset.program);
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return fail(asset.layout == AssetLayout::ProgramOnly ? "file not found in archive"
                                                             : asset.program + " not found in archive");
    }
    if (asset.layout == AssetLayout::MacDylibs) createLibrarySymlinks(dir, board);
    if (auto links = checkLinks(dir); !links) return links;
    if (asset.checkLinkedLibraries) {
        if (auto libraries = checkLinkedLibraries(asset, dir); !libraries) return libraries;
    }
    syncDirectory(dir);
    return {};
}

void createLibrarySymlinks(const std::string& dir, StatusBoard& board) {
    std::vector<std::string> names;
    if (!listDirSorted(dir, names)) {
        board.addLog("Error reading dir for symlinks: open " + dir + ": " + std::strerror(errno));
        return;
    }
    for (const auto& name : names) {
        if (!endsWith(name, ".dylib")) continue;
        std::vector<std::string> parts = splitDots(name.substr(0, name.size() - 6));
        for (std::size_t k = parts.size() - 1; k >= 1; --k) {
            std::string link = parts[0];
            for (std::size_t i = 1; i < k; ++i) link += "." + parts[i];
            link += ".dylib";
            std::string path = joinPath(dir, link);
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0) continue;
            if (::symlink(name.c_str(), path.c_str()) != 0) {
                board.addLog("Error creating symlink " + link + ": symlink " + name + " " + path + ": " + std::strerror(errno));
            } else {
                board.addLog("Created symlink: " + link + " -> " + name);
            }
        }
    }
}

std::string installedProgram(const std::string& dataDir, const ReleaseAsset& asset) {
    std::string folder = joinPath(dataDir, asset.folder);
    std::ifstream marker(joinPath(folder, kReleaseMarker));
    std::string release;
    if (!marker || !std::getline(marker, release) || release != asset.release) return "";
    std::string program = joinPath(folder, asset.program);
    struct stat st {};
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    return program;
}

void removeInstallLeftovers(const std::string& dataDir) {
    std::vector<std::string> names;
    if (!listDirSorted(dataDir, names)) return;
    auto randomTail = [](const std::string& name, const std::string& stem, const std::string& suffix) {
        return name.size() == stem.size() + 7 + suffix.size() && name.starts_with(stem + "-") && endsWith(name, suffix);
    };
    for (const auto& name : names) {
        if (name.starts_with(kStagingPrefix) || name.starts_with(kReplacedPrefix) ||
            randomTail(name, "llama", ".tar.gz") || randomTail(name, "cloudflared", ".tgz") ||
            randomTail(name, "cloudflared", "")) {
            (void)removeTreeAt(joinPath(dataDir, name));
        }
    }
}

Status Provisioner::installRelease(const ReleaseAsset& asset) {
    int suffixLen = 0;
    std::string pattern = tempPatternFor(asset, suffixLen);
    ReleaseArchive release{
        .url = asset.url, .tempPattern = pattern, .tempSuffixLen = suffixLen, .digest = asset.digest, .what = asset.what};
    // A build without a pin checks the file against the digest GitHub states for it, asked before
    // the download so that a refusal costs none.
    std::string check = "the pinned SHA-256";
    if (asset.digest.empty()) {
        auto stated = fetchStatedDigest(asset, settings_, stop_, board_);
        if (!stated) return std::unexpected(stated.error());
        release.digest = *stated;
        check = "the SHA-256 that GitHub states for " + asset.assetName + " (this build pins no digest)";
    } else if (auto pinned = requirePinnedDigest(release); !pinned) {
        return pinned;
    }
    std::lock_guard oneAtATime(installMu_);
    const std::string dataDir = getAppDataDir();
    removeInstallLeftovers(dataDir);

    auto download = fetchVerifiedArchive(*this, release);
    if (!download) return std::unexpected(download.error());
    board_.addLog(asset.what + " " + asset.release + ": checked against " + check);

    auto staging = freshFolder(dataDir, kStagingPrefix, asset.folder);
    if (!staging) return wrap("failed to extract", staging.error());
    // Whatever happens from here on, the staging folder never outlives this install.
    struct Cleanup {
        std::string path;
        ~Cleanup() {
            if (!path.empty()) (void)removeTreeAt(path);
        }
    } cleanup{*staging};
    if (auto unpacked = unpackRelease(asset, (*download)->path(), *staging, board_, installObserver_); !unpacked) {
        return wrap("failed to extract", unpacked.error());
    }
    download->reset();
    tell("unpacked");

    const std::string folder = joinPath(dataDir, asset.folder);
    std::string aside;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0) {
        // A folder cannot be renamed over one that holds files: the old install steps aside
        // first. Cut off between the two renames, there is no install, and the next start makes one.
        auto name = freshFolder(dataDir, kReplacedPrefix, asset.folder);
        if (!name) return wrap("failed to install", name.error());
        if (::rename(folder.c_str(), name->c_str()) != 0) {
            Error error(osError("rename", folder));
            (void)removeTreeAt(*name);
            return wrap("failed to install", error);
        }
        aside = *name;
        tell("moved aside");
    }
    if (::rename(staging->c_str(), folder.c_str()) != 0) {
        Error error(osError("rename", *staging));
        if (!aside.empty()) (void)::rename(aside.c_str(), folder.c_str());  // the old one, as it was
        return wrap("failed to install", error);
    }
    cleanup.path.clear();
    syncDirectory(dataDir);
    tell("renamed");

    clearQuarantine(folder, board_);
    auto marker = ReplacementFile::create(joinPath(folder, kReleaseMarker));
    if (!marker) return wrap("failed to install", marker.error());
    const std::string text = asset.release + "\n";
    if (auto w = writeAll(marker->fd(), text.data(), text.size(), joinPath(folder, kReleaseMarker)); !w) {
        return wrap("failed to install", w.error());
    }
    if (auto committed = marker->commit(0644); !committed) return wrap("failed to install", committed.error());
    syncDirectory(folder);

    if (!aside.empty()) (void)removeTreeAt(aside);
    removeFlatInstall(dataDir, asset, board_);
    board_.addLog("Installed " + asset.what + " " + asset.release + " in " + folder);
    return {};
}

Status Provisioner::downloadLlamaServer(LlamaBuild build) {
    auto platform = hostPlatform();
    if (!platform) return fail("no llama.cpp release is published for this machine; put llama-server on PATH");
    return installRelease(llamaAsset(*platform, settings_, build));
}

Status Provisioner::downloadCloudflared() {
    auto platform = hostPlatform();
    if (!platform) return fail("no cloudflared release is published for this machine; put cloudflared on PATH");
    return installRelease(cloudflaredAsset(*platform, settings_));
}

void Provisioner::tell(const std::string& step) const {
    if (installObserver_) installObserver_(step);
}

}  // namespace tolvar

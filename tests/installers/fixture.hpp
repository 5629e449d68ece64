#pragma once
// A sandbox for installer tests: a target directory and a neighbouring "outside" directory holding
// a victim file that must never change.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/core/settings.hpp"
#include "app/provisioning/release_assets.hpp"
#include "support/test_support.hpp"
#include "tar_builder.hpp"

namespace tolvar::testing {

// Where the release stand-in serves this platform's two pinned downloads (the paths the app
// asks for; on Linux x86_64 the ubuntu-x64 archive and the bare linux-amd64 binary).
inline const std::string kLlamaPath = llamaAsset(hostPlatform().value_or(Platform::LinuxX64), Settings{}).url;
inline const std::string kCloudflaredPath = cloudflaredAsset(hostPlatform().value_or(Platform::LinuxX64), Settings{}).url;

#ifdef FAKE_LINKED_DIR
// The Linux release as llama.cpp packs it: one top folder with llama-server (the stand-in,
// linked to libllama.so.0 with RUNPATH $ORIGIN), its library's .so chain as links, and programs
// and files the app does not take.
inline std::vector<TarItem> linuxLlamaRelease() {
    const std::string dir = FAKE_LINKED_DIR;
    return {
        tarDir("llama-b7668/"),
        tarFile("llama-b7668/LICENSE", "MIT"),
        tarFile("llama-b7668/llama-server", readFile(dir + "/llama-server"), 0755),
        tarFile("llama-b7668/llama-cli", "#!not taken", 0755),
        tarFile("llama-b7668/libllama.so.0.0.7668", readFile(dir + "/libllama.so.0.0.7668"), 0755),
        tarSymlink("llama-b7668/libllama.so.0", "libllama.so.0.0.7668"),
        tarSymlink("llama-b7668/libllama.so", "libllama.so.0"),
    };
}
// What that release leaves in its install folder, marker included.
inline std::set<std::string> linuxLlamaInstall(const std::string& folder = "llama.cpp/") {
    return {folder, folder + "llama-server (0755)", folder + "libllama.so.0.0.7668 (0755)",
            folder + "libllama.so.0 -> libllama.so.0.0.7668", folder + "libllama.so -> libllama.so.0",
            folder + ".release (0644)"};
}
#endif

// Every entry below `dir`, relative, one string each: "name" for a file (with " (MODE)" in
// octal), "name/" for a directory, "name -> target" for a symbolic link.
inline std::set<std::string> treeOf(const std::string& dir) {
    namespace fs = std::filesystem;
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(dir).string();
        if (it->is_symlink()) {
            out.insert(rel + " -> " + fs::read_symlink(it->path()).string());
        } else if (it->is_directory()) {
            out.insert(rel + "/");
        } else {
            struct stat st {};
            ::lstat(it->path().c_str(), &st);
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
            out.insert(rel + " (" + mode + ")");
        }
    }
    return out;
}

// What the installs left in the data directory: its tree without the records of the children that
// run at the moment (the tunnel client or the server a test started).
inline std::set<std::string> installedTreeOf(const std::string& dataDir) {
    auto tree = treeOf(dataDir);
    std::erase_if(tree, [](const std::string& entry) { return entry.starts_with("children/"); });
    return tree;
}

class Sandbox {
public:
    Sandbox() : root_(makeTempDir()) {
        ::mkdir(dest().c_str(), 0755);
        ::mkdir(outside().c_str(), 0755);
        ::mkdir(archives().c_str(), 0755);
        writeFile(victim(), "untouched");
    }
    ~Sandbox() { removeTree(root_); }

    std::string dest() const { return root_ + "/data"; }
    std::string outside() const { return root_ + "/outside"; }
    std::string archives() const { return root_ + "/archives"; }
    std::string victim() const { return outside() + "/victim"; }
    std::string archive(const std::string& name, const std::string& bytes) const {
        return writeArchive(archives(), name, bytes);
    }
    // Nothing but the victim outside, and nothing new beside the sandbox's own folders.
    bool outsideUntouched() const {
        std::set<std::string> top;
        for (auto& e : std::filesystem::directory_iterator(root_)) top.insert(e.path().filename().string());
        return readFile(victim()) == "untouched" && treeOf(outside()) == std::set<std::string>{"victim (0644)"} &&
               top == std::set<std::string>{"archives", "data", "outside"};
    }

private:
    std::string root_;
};

}  // namespace tolvar::testing

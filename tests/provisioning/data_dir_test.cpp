// The data directory: where things live, how programs and models are found, the sweep, the
// quarantine mark.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/core/status_board.hpp"
#include "app/provisioning/data_dir.hpp"
#include "app/provisioning/download_record.hpp"
#include "app/provisioning/model_move.hpp"
#include "support/process_log.hpp"
#include "support/files.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using namespace tolvar::testing;

namespace {

void makeExecutable(const std::string& path) {
    writeFile(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0755);
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(DataDir, LivesUnderHomeAndIsCreatedWithItsModelsFolder) {
    TempHome home;
    EXPECT_EQ(getAppDataDir(), home.dataDir());
    EXPECT_EQ(getModelsDir(), home.dataDir() + "/models");
    EXPECT_EQ(modeOf(home.dataDir()) & 0700, 0700);
    EXPECT_TRUE(pathExists(home.dataDir() + "/models"));
}

TEST(DataDir, WithoutAHomeItIsRelativeToTheWorkingDirectory) {
    TempHome home;  // restores HOME afterwards
    std::string cwd = makeTempDir();
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    ::unsetenv("HOME");
#ifdef __APPLE__
    const std::string relative = "Library/Application Support/Tolvar";
#else
    const std::string relative = ".local/share/Tolvar";
#endif
    EXPECT_EQ(getAppDataDir(), relative);
    EXPECT_TRUE(pathExists(cwd + "/" + relative));
    ASSERT_EQ(::chdir(old), 0);
    removeTree(cwd);
}

#ifndef __APPLE__
// Linux follows the XDG base directory rules: an absolute value of the variable names the base
// folder; unset, empty or relative, the default under HOME applies.
TEST(DataDir, LinuxFoldersFollowTheXdgVariables) {
    TempHome home;
    const std::string h = home.path();
    struct Case {
        const char* what;
        const char* dataHome;   // nullptr: unset
        const char* stateHome;  // nullptr: unset
        std::string data;
        std::string log;
    };
    const Case cases[] = {
        {"unset", nullptr, nullptr, h + "/.local/share/Tolvar", h + "/.local/state/Tolvar"},
        {"empty", "", "", h + "/.local/share/Tolvar", h + "/.local/state/Tolvar"},
        {"relative", "data", "./state", h + "/.local/share/Tolvar", h + "/.local/state/Tolvar"},
        {"absolute", "/srv/xdg data", "/var/tmp/st", "/srv/xdg data/Tolvar", "/var/tmp/st/Tolvar"},
        {"absolute with a trailing slash", "/srv/d/", "/srv/s/", "/srv/d/Tolvar", "/srv/s/Tolvar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv data("XDG_DATA_HOME", c.dataHome);
        ScopedEnv state("XDG_STATE_HOME", c.stateHome);
        EXPECT_EQ(platformLogDir(), c.log);
        if (c.data.starts_with(h)) {
            EXPECT_EQ(getAppDataDir(), c.data);  // created: only under the temporary home
        }
    }
    // An absolute XDG_DATA_HOME is used as it stands (created when missing).
    ScopedEnv data("XDG_DATA_HOME", h + "/elsewhere");
    EXPECT_EQ(getAppDataDir(), h + "/elsewhere/Tolvar");
    EXPECT_TRUE(pathExists(h + "/elsewhere/Tolvar"));
}

TEST(DataDir, AModelInTheOldLinuxFolderMovesOnce) {
    const std::string model(200'000, 'm');
    const auto exdev = [](const char*, const char*) {
        errno = EXDEV;
        return -1;
    };
    const auto plenty = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 40; };
    const auto full = [](const std::string&) -> Result<uint64_t> { return uint64_t{1000}; };
    struct Case {
        const char* what;
        ModelMoveHooks hooks;
        bool modelAlreadyThere;
        bool moved;
        std::string logPrefix;  // the last log line starts with this
    };
    const Case cases[] = {
        {"one file system: renamed", {}, false, true, "Moved model to "},
        {"another file system: copied and checked", {exdev, plenty}, false, true, "Moved model to "},
        {"another file system without room for it", {exdev, full}, false, false,
         "ERROR moving model gemma.gguf: it needs 0.00 GB and "},
        {"a model already in the new folder", {}, true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        EventRecorder rec;
        StatusBoard board;
        board.attach(&rec);
        const std::string oldDir = home.path() + "/Library/Application Support/Tolvar/models";
        std::filesystem::create_directories(oldDir);
        writeFile(oldDir + "/gemma.gguf", model);
        writeFile(oldDir + "/gemma.gguf.part", "partial");  // never moved
        if (c.modelAlreadyThere) writeFile(getModelsDir() + "/other.gguf", "x");
        // A copy a quit cut short is no model and is made again.
        writeFile(getModelsDir() + "/gemma.gguf.moving", "half");

        moveModelsFromOldLocation(board, c.hooks);

        EXPECT_FALSE(pathExists(getModelsDir() + "/gemma.gguf.moving"));
        EXPECT_EQ(pathExists(getModelsDir() + "/gemma.gguf"), c.moved);
        EXPECT_EQ(pathExists(oldDir + "/gemma.gguf"), !c.moved);
        if (c.moved) {
            EXPECT_EQ(readFile(getModelsDir() + "/gemma.gguf"), model);
        }
        if (!c.logPrefix.empty()) {
            ASSERT_FALSE(rec.logs().empty());
            EXPECT_EQ(rec.logs().back().rfind(c.logPrefix, 0), 0u) << rec.logs().back();
        }
        if (!c.moved) {
            EXPECT_TRUE(pathExists(oldDir + "/gemma.gguf.part"));
            continue;
        }
        EXPECT_EQ(findExistingModel(), getModelsDir() + "/gemma.gguf");
        // Once the old folder holds only leftovers, the next start has nothing to move.
        ::unlink((oldDir + "/gemma.gguf.part").c_str());
        rec.clear();
        moveModelsFromOldLocation(board, c.hooks);
        EXPECT_TRUE(rec.logs().empty());
        EXPECT_FALSE(pathExists(home.path() + "/Library")) << "the emptied old folders go";
    }
}
#endif

TEST(DataDir, FindsModelsByCaseInsensitiveSuffixInByteOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        std::string expected;  // entry name, "" for none
    };
    const Case cases[] = {
        {"upper case sorts first", {"a.gguf", "B.GGUF"}, {}, "B.GGUF"},
        {"a directory counts like a file", {}, {"x.gguf"}, "x.gguf"},
        {"partial files never match", {"m.gguf.part"}, {}, ""},
        {"other files are passed over", {"notes.txt", "z.gguf"}, {}, "z.gguf"},
        {"empty folder", {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        std::string models = getModelsDir();
        for (auto& f : c.files) writeFile(models + "/" + f, "x");
        for (auto& d : c.dirs) ::mkdir((models + "/" + d).c_str(), 0755);
        EXPECT_EQ(findExistingModel(), c.expected.empty() ? "" : models + "/" + c.expected);
    }
}

// The sweep keeps the one partial model download that can be continued (a record beside it),
// unless a model is already in place; every other partial file and record goes.
TEST(DataDir, SweepKeepsOnlyAPartialDownloadThatCanBeContinued) {
    const DownloadRecord record{.url = "https://hub/m.gguf", .finalUrl = "https://cdn/m.gguf", .length = 10,
                                .etag = "\"e\"", .lastModified = ""};
    for (bool modelPresent : {false, true}) {
        SCOPED_TRACE(modelPresent ? "a model in place" : "no model yet");
        TempHome home;
        std::string models = getModelsDir();
        writeFile(models + "/m.gguf.part", "x");
        ASSERT_TRUE(writeDownloadRecord(models + "/m.gguf.part", record));
        writeFile(models + "/n.gguf.part", "x");                                  // no record
        writeFile(models + "/UPPER.PART", "x");
        writeFile(models + "/bad.gguf.part", "x");
        writeFile(downloadRecordPath(models + "/bad.gguf.part"), "{\"format\":");  // unreadable
        ASSERT_TRUE(writeDownloadRecord(models + "/gone.gguf.part", record));       // its partial is gone
        ::mkdir((models + "/old.part").c_str(), 0755);
        if (modelPresent) writeFile(models + "/keep.gguf", "x");

        cleanupPartialDownloads();
        std::vector<std::string> left;
        ASSERT_TRUE(listDirSorted(models, left));
        std::vector<std::string> expected = {"m.gguf.part", "m.gguf.part.json", "old.part"};
        if (modelPresent) expected = {"keep.gguf", "old.part"};
        EXPECT_EQ(left, expected);
    }
}

TEST(DataDir, AFinishedInstallIsFoundBeforeThePath) {
    TempHome home;
    PathDir bin;
    EXPECT_EQ(getLlamaServerPath(), "");
    EXPECT_EQ(getCloudflaredPath(), "");

    bin.script("llama-server", "exit 0");
    bin.script("cloudflared", "exit 0");
    EXPECT_EQ(getLlamaServerPath(), bin.path() + "/llama-server");
    EXPECT_EQ(getCloudflaredPath(), bin.path() + "/cloudflared");

    // A program in the data directory counts only inside an install folder that carries the
    // pinned release's marker.
    makeExecutable(getAppDataDir() + "/llama-server");
    std::filesystem::create_directories(home.dataDir() + "/cloudflared");
    makeExecutable(home.dataDir() + "/cloudflared/cloudflared");
    EXPECT_EQ(getLlamaServerPath(), bin.path() + "/llama-server");
    writeFile(home.dataDir() + "/cloudflared/.release", "2025.1.0\n");  // another release
    EXPECT_EQ(getCloudflaredPath(), bin.path() + "/cloudflared");

    // With it, that copy wins, executable or not.
    EXPECT_EQ(home.plantLlamaServer("not even executable"), home.dataDir() + "/llama.cpp/llama-server");
    ::chmod((home.dataDir() + "/llama.cpp/llama-server").c_str(), 0644);
    EXPECT_EQ(getLlamaServerPath(), home.dataDir() + "/llama.cpp/llama-server");
    writeFile(home.dataDir() + "/cloudflared/.release", "2025.11.1\n");
    EXPECT_EQ(getCloudflaredPath(), home.dataDir() + "/cloudflared/cloudflared");
}

TEST(DataDir, ProgramsOnThePathMustBeExecutableFiles) {
    TempHome home;
    PathDir bin;
    writeFile(bin.path() + "/llama-server", "no execute bit");
    ::mkdir((bin.path() + "/cloudflared").c_str(), 0755);
    EXPECT_EQ(getLlamaServerPath(), "");
    EXPECT_EQ(getCloudflaredPath(), "");
}

TEST(DataDir, ClearQuarantineRemovesOnlyTheQuarantineMarkThroughoutTheTree) {
    TempHome home;
    EventRecorder rec;
    StatusBoard board;
    board.attach(&rec);
    // An odd name on purpose: it must reach the file system as it stands.
    std::string dir = home.path() + "/with space; $(rm -rf x)";
    std::string outside = home.path() + "/outside";
    ::mkdir(dir.c_str(), 0755);
    ::mkdir((dir + "/models").c_str(), 0755);
    writeFile(dir + "/llama-server", "#!server");
    writeFile(dir + "/models/m.gguf", "GGUF");
    writeFile(outside, "not ours");
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/link.dylib").c_str()), 0);
    const std::vector<std::string> marked = {dir, dir + "/models", dir + "/llama-server", dir + "/models/m.gguf", outside};
    for (const auto& path : marked) {
        if (!setAttribute(path, kQuarantineAttribute, "0081;quarantined") || !setAttribute(path, "user.tag", "keep")) {
            GTEST_SKIP() << "no extended attributes on this file system";
        }
    }

    clearQuarantine(dir, board);

    EXPECT_EQ(rec.logs(), std::vector<std::string>{"Cleared quarantine on " + dir});
    for (const auto& path : marked) {
        SCOPED_TRACE(path);
        EXPECT_EQ(attribute(path, "user.tag"), "keep");
        // The link is not followed: what it points to is not ours.
        EXPECT_EQ(attribute(path, kQuarantineAttribute).has_value(), path == outside);
    }
}

TEST(DataDir, ClearQuarantineOnAMissingPathOnlyLeavesANote) {
    TempHome home;
    EventRecorder rec;
    StatusBoard board;
    board.attach(&rec);
    clearQuarantine("/does/not/exist", board);
    EXPECT_EQ(rec.logs(), std::vector<std::string>{
                              "Note: could not clear quarantine on /does/not/exist: lstat /does/not/exist: " +
                              std::string(std::strerror(ENOENT))});
}

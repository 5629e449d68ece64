// The data directory: where things live, how programs and models are found, the sweep, the
// quarantine mark.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/core/status_board.hpp"
#include "app/provisioning/data_dir.hpp"
#include "app/provisioning/download_record.hpp"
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
    EXPECT_EQ(getAppDataDir(), "Library/Application Support/Tolvar");
    EXPECT_TRUE(pathExists(cwd + "/Library/Application Support/Tolvar"));
    ASSERT_EQ(::chdir(old), 0);
    removeTree(cwd);
}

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

TEST(DataDir, ProgramsAreFoundInTheDataDirectoryBeforeThePath) {
    TempHome home;
    PathDir bin;
    EXPECT_EQ(getLlamaServerPath(), "");
    EXPECT_EQ(getCloudflaredPath(), "");

    bin.script("llama-server", "exit 0");
    bin.script("cloudflared", "exit 0");
    EXPECT_EQ(getLlamaServerPath(), bin.path() + "/llama-server");
    EXPECT_EQ(getCloudflaredPath(), bin.path() + "/cloudflared");

    // Any entry in the data directory wins, executable or not.
    writeFile(getAppDataDir() + "/llama-server", "not even executable");
    EXPECT_EQ(getLlamaServerPath(), home.dataDir() + "/llama-server");
    makeExecutable(getAppDataDir() + "/cloudflared");
    EXPECT_EQ(getCloudflaredPath(), home.dataDir() + "/cloudflared");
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

// Short names for versioned libraries: which links appear, where they point, and what is left
// alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/orchestration/app.hpp"
#include "app/provisioning/release_install.hpp"
#include "app/provisioning/sha256.hpp"
#include "fixture.hpp"

using namespace tolvar;
using namespace tolvar::testing;

TEST(LibrarySymlinks, LinkChoiceFollowsByteOrderAndLeavesExistingNamesAlone) {
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::vector<std::pair<std::string, std::string>> present;  // name -> link target, made beforehand
        std::set<std::string> tree;
        std::vector<std::string> logs;
    };
    const Case cases[] = {
        {"two patch versions: the first in byte order wins",
         {"libfoo.1.2.4.dylib", "libfoo.1.2.3.dylib"},
         {},
         {"libfoo.1.2.3.dylib (0644)", "libfoo.1.2.4.dylib (0644)", "libfoo.1.2.dylib -> libfoo.1.2.3.dylib",
          "libfoo.1.dylib -> libfoo.1.2.3.dylib", "libfoo.dylib -> libfoo.1.2.3.dylib"},
         {"Created symlink: libfoo.1.2.dylib -> libfoo.1.2.3.dylib",
          "Created symlink: libfoo.1.dylib -> libfoo.1.2.3.dylib",
          "Created symlink: libfoo.dylib -> libfoo.1.2.3.dylib"}},
        {"a dotted stem without a version",
         {"libfoo.bar.1.dylib"},
         {},
         {"libfoo.bar.1.dylib (0644)", "libfoo.bar.dylib -> libfoo.bar.1.dylib", "libfoo.dylib -> libfoo.bar.1.dylib"},
         {"Created symlink: libfoo.bar.dylib -> libfoo.bar.1.dylib",
          "Created symlink: libfoo.dylib -> libfoo.bar.1.dylib"}},
        {"nothing to shorten, and .so files get no links",
         {"libfoo.dylib", "libbar.1.so", "libbaz.1.dylib.txt"},
         {},
         {"libfoo.dylib (0644)", "libbar.1.so (0644)", "libbaz.1.dylib.txt (0644)"},
         {}},
        {"a file and a dangling link at link names stay as they are",
         {"libfoo.1.2.dylib", "libfoo.1.dylib"},
         {{"libfoo.dylib", "gone.dylib"}},
         {"libfoo.1.2.dylib (0644)", "libfoo.1.dylib (0644)", "libfoo.dylib -> gone.dylib"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        EventRecorder events;
        App app;
        app.board.attach(&events);
        for (auto& f : c.files) writeFile(box.dest() + "/" + f, f);
        for (auto& [name, target] : c.present) ASSERT_EQ(::symlink(target.c_str(), (box.dest() + "/" + name).c_str()), 0);
        ::umask(022);

        createLibrarySymlinks(box.dest(), app.board);

        EXPECT_EQ(treeOf(box.dest()), c.tree);
        EXPECT_EQ(events.logs(), c.logs);
    }
}

TEST(LibrarySymlinks, UnreadableFolderIsLogged) {
    EventRecorder events;
    App app;
    app.board.attach(&events);
    createLibrarySymlinks("/nonexistent-tolvar-dir", app.board);
    EXPECT_EQ(events.logs(), std::vector<std::string>{
        "Error reading dir for symlinks: open /nonexistent-tolvar-dir: No such file or directory"});
}

TEST(Sha256, DigestsAndPinFormat) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    Sandbox box;
    std::string big(200'000, 'a');
    writeFile(box.dest() + "/f", big);
    EXPECT_EQ(sha256File(box.dest() + "/f").value(), sha256Hex(big));
    EXPECT_FALSE(sha256File(box.dest() + "/missing"));

    EXPECT_TRUE(isSha256Hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    EXPECT_FALSE(isSha256Hex(""));
    EXPECT_FALSE(isSha256Hex(std::string(63, 'a')));
    EXPECT_FALSE(isSha256Hex(std::string(63, 'a') + "g"));
}

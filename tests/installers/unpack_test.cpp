// Unpacking real archives built at test time into a fresh folder, as each platform's table says:
// what lands, with which modes and links, what is checked (links, the program's libraries, the
// program's machine), and that hostile or broken archives write nothing outside the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "app/orchestration/app.hpp"
#include "app/provisioning/linked_libraries.hpp"
#include "app/provisioning/release_install.hpp"
#include "fixture.hpp"

using namespace tolvar;
using namespace tolvar::testing;

namespace {

const ReleaseAsset kMacLlama = llamaAsset(Platform::MacArm64, Settings{});
const ReleaseAsset kLinuxLlama = llamaAsset(Platform::LinuxX64, Settings{});
const ReleaseAsset kMacCloudflared = cloudflaredAsset(Platform::MacArm64, Settings{});
const ReleaseAsset kLinuxCloudflared = cloudflaredAsset(Platform::LinuxX64, Settings{});

// A thin arm64 Mach-O executable whose load commands name `libraries` (LC_LOAD_DYLIB), as far
// as the loader's header goes: enough for what the installer reads.
std::string machO(const std::vector<std::string>& libraries, uint32_t cpu = 0x0100000c) {
    auto u32 = [](std::string& out, uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    std::string cmds;
    for (const auto& lib : libraries) {
        std::string name = lib + std::string(8 - lib.size() % 8, '\0');
        u32(cmds, 0xc);
        u32(cmds, static_cast<uint32_t>(24 + name.size()));
        u32(cmds, 24);  // name offset
        u32(cmds, 2);   // timestamp
        u32(cmds, 0x10000);
        u32(cmds, 0x10000);
        cmds += name;
    }
    std::string out;
    u32(out, 0xfeedfacf);
    u32(out, cpu);
    u32(out, 0);  // subtype
    u32(out, 2);  // MH_EXECUTE
    u32(out, static_cast<uint32_t>(libraries.size()));
    u32(out, static_cast<uint32_t>(cmds.size()));
    u32(out, 0);
    u32(out, 0);
    return out + cmds;
}

// The same wrapped in a universal file with an x86_64 slice first.
std::string universal(const std::string& arm64) {
    auto be32 = [](std::string& out, uint32_t v) {
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    std::string x86 = machO({"@rpath/libnothere.dylib"}, 0x01000007);
    std::string out;
    be32(out, 0xcafebabe);
    be32(out, 2);
    const uint32_t first = 4096, second = 8192;
    for (auto [cpu, offset, size] : {std::tuple{0x01000007u, first, static_cast<uint32_t>(x86.size())},
                                     std::tuple{0x0100000cu, second, static_cast<uint32_t>(arm64.size())}}) {
        be32(out, cpu);
        be32(out, 0);
        be32(out, offset);
        be32(out, size);
        be32(out, 12);
    }
    out.resize(first, '\0');
    out += x86;
    out.resize(second, '\0');
    return out + arm64;
}

std::string randomBytes(std::size_t n) {
    std::mt19937 rng(42);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

struct UnpackTest : ::testing::Test {
    Sandbox box;
    EventRecorder events;
    App app;
    void SetUp() override { app.board.attach(&events); }

    Status unpack(const ReleaseAsset& asset, const std::vector<TarItem>& items, const std::string& dir) {
        return unpackRelease(asset, box.archive("a.tar.gz", buildTarGz(items)), dir, app.board);
    }
    bool logged(const std::string& line) const {
        auto logs = events.logs();
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
};

}  // namespace

TEST_F(UnpackTest, MacReleaseLandsFlatWithShortLibraryNamesMadeFromTheVersionedOnes) {
    std::string server = machO({"@rpath/libggml.1.dylib", "@rpath/libfoo.dylib", "@loader_path/libsolo.dylib",
                                "/usr/lib/libc++.1.dylib", "/System/Library/Frameworks/Metal.framework/Versions/A/Metal"});
    ASSERT_TRUE(unpack(kMacLlama, {
        tarDir("build/"),
        tarDir("build/bin/"),
        tarFile("build/bin/llama-server", server, 0700),
        tarFile("build/bin/libggml.1.2.3.dylib", "ggml-123"),
        tarFile("build/bin/libggml.1.2.4.dylib", "ggml-124"),
        tarSymlink("build/bin/libggml.dylib", "libggml.1.2.4.dylib"),  // the archive's own links are not taken
        tarFile("build/bin/libfoo.bar.1.dylib", "foo"),
        tarFile("build/bin/libsolo.dylib", "solo"),
        tarFile("build/bin/libllama.so", "so"),
        tarFile("build/bin/ggml-metal.metal", "metal"),
        tarFile("build/bin/README.md", "docs"),
        tarFile("a/libdup.dylib", "first"),
        tarFile("b/libdup.dylib", "second"),
    }, box.dest()));

    EXPECT_EQ(treeOf(box.dest()), (std::set<std::string>{
        "llama-server (0755)",
        "libggml.1.2.3.dylib (0755)",
        "libggml.1.2.4.dylib (0755)",
        "libggml.1.2.dylib -> libggml.1.2.3.dylib",
        "libggml.1.dylib -> libggml.1.2.3.dylib",
        "libggml.dylib -> libggml.1.2.3.dylib",
        "libfoo.bar.1.dylib (0755)",
        "libfoo.bar.dylib -> libfoo.bar.1.dylib",
        "libfoo.dylib -> libfoo.bar.1.dylib",
        "libsolo.dylib (0755)",
        "libllama.so (0755)",
        "ggml-metal.metal (0755)",
        "libdup.dylib (0755)",
    }));
    EXPECT_EQ(readFile(box.dest() + "/libggml.dylib"), "ggml-123");
    EXPECT_EQ(readFile(box.dest() + "/libdup.dylib"), "second");
    EXPECT_TRUE(logged("Extracting: build/bin/llama-server -> " + box.dest() + "/llama-server"));
    EXPECT_FALSE(logged("Extracting: build/bin/README.md -> " + box.dest() + "/README.md"));
}

#ifdef FAKE_LINKED_DIR
TEST_F(UnpackTest, LinuxReleaseKeepsTheArchivesSoChainsAndTakesOnlyTheServerAndLibraries) {
    ASSERT_TRUE(unpack(kLinuxLlama, linuxLlamaRelease(), box.dest()));
    auto tree = linuxLlamaInstall("");
    tree.erase("");
    tree.erase(".release (0644)");  // written by the install, once the folder is in place
    EXPECT_EQ(treeOf(box.dest()), tree);
    EXPECT_EQ(readFile(box.dest() + "/libllama.so"), readFile(std::string(FAKE_LINKED_DIR) + "/libllama.so.0.0.7668"));
    EXPECT_TRUE(logged("Extracting: llama-b7668/libllama.so.0 -> " + box.dest() + "/libllama.so.0 (link to libllama.so.0.0.7668)"));
    EXPECT_TRUE(box.outsideUntouched());
}

TEST_F(UnpackTest, LinuxReleaseWithBrokenLinksOrLibrariesIsRefused) {
    const std::string dir = FAKE_LINKED_DIR;
    const TarItem server = tarFile("llama-b7668/llama-server", readFile(dir + "/llama-server"), 0755);
    const TarItem library = tarFile("llama-b7668/libllama.so.0.0.7668", readFile(dir + "/libllama.so.0.0.7668"));
    const TarItem link = tarSymlink("llama-b7668/libllama.so.0", "libllama.so.0.0.7668");
    struct Case {
        const char* what;
        std::vector<TarItem> items;
        std::string error;
    };
    const Case cases[] = {
        {"a link out of the folder by an absolute path",
         {server, library, link, tarSymlink("llama-b7668/libggml.so", box.victim())},
         "the archive's link libggml.so points outside the install folder (" + box.victim() + ")"},
        {"a link out of the folder by ..",
         {server, library, link, tarSymlink("llama-b7668/libggml.so.1", "../outside/victim")},
         "the archive's link libggml.so.1 points outside the install folder (../outside/victim)"},
        {"links in a loop",
         {server, library, link, tarSymlink("llama-b7668/liba.so", "libb.so"), tarSymlink("llama-b7668/libb.so", "liba.so")},
         "the archive's links loop at liba.so"},
        {"a link to a file that is not there",
         {server, tarSymlink("llama-b7668/libllama.so.0", "libllama.so.0.0.7668")},
         "the archive's link libllama.so.0 points at a missing file (libllama.so.0.0.7668)"},
        {"a library the server links is not in the release",
         {server, library},
         "llama-server needs libllama.so.0, found neither in the release nor on this system"},
        {"the server is a script", {tarFile("llama-b7668/llama-server", "#!/bin/sh\n", 0755), library, link},
         "ELF"},
        {"the server is built for a Mac", {tarFile("llama-b7668/llama-server", machO({}), 0755), library, link}, "ELF"},
        {"the server is a link", {tarSymlink("llama-b7668/llama-server", "libllama.so.0"), library, link},
         "llama-server not found in archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox fresh;
        auto result = unpackRelease(kLinuxLlama, fresh.archive("a.tar.gz", buildTarGz(c.items)), fresh.dest(), app.board);
        ASSERT_FALSE(result);
        if (c.error == "ELF") {
            EXPECT_EQ(result.error().text().rfind(fresh.dest() + "/llama-server is not a program for this machine (", 0), 0u)
                << result.error().text();
        } else {
            EXPECT_EQ(result.error().text(), c.error);
        }
        EXPECT_TRUE(fresh.outsideUntouched());
    }
}
#endif

TEST_F(UnpackTest, MacReleaseIsCheckedForItsLibrariesAndItsMachine) {
    struct Case {
        const char* what;
        std::string server;
        std::string error;  // "" when it is whole
    };
    const Case cases[] = {
        {"every @rpath library present", machO({"@rpath/libllama.0.dylib", "/usr/lib/libSystem.B.dylib"}), ""},
        {"the arm64 slice of a universal file", universal(machO({"@rpath/libllama.0.dylib"})), ""},
        {"a library missing from the release", machO({"@rpath/libllama.0.dylib", "@rpath/libmtmd.0.dylib"}),
         "llama-server needs @rpath/libmtmd.0.dylib, found neither in the release nor on this system"},
        {"built for Intel Macs", machO({}, 0x01000007), "not arm64"},
        {"a Linux program", "\x7f" "ELF" + std::string(60, '\x02'), "not a 64-bit Mach-O file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox fresh;
        auto result = unpackRelease(kMacLlama,
                                    fresh.archive("a.tar.gz", buildTarGz({tarFile("bin/llama-server", c.server),
                                                                          tarFile("bin/libllama.0.0.7668.dylib", "lib")})),
                                    fresh.dest(), app.board);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error().text();
        } else {
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().text().find(c.error), std::string::npos) << result.error().text();
        }
    }
}

TEST_F(UnpackTest, HostileEntriesNeverReachOutsideTheFolder) {
    const std::string out = box.outside();
    std::vector<TarItem> items = {
        tarFile("llama-server", machO({})),
        tarFile(out + "/abs.dylib", "absolute"),                   // absolute name
        tarFile("../../outside/dotdot.dylib", "dotdot"),            // climbs out
        tarSymlink("escape.dylib", out),                            // link to a directory outside...
        tarFile("escape.dylib/payload.dylib", "through the link"),  // ...then a file "inside" it
        tarSymlink("evil.dylib", out + "/victim"),                  // link to the victim...
        tarFile("evil.dylib", "pwned"),                             // ...then a file of that name
        tarHardlink("hard.dylib", out + "/victim"),                 // hard link to the victim
        {TarItem::CharDevice, "dev.dylib", "", 0666},
        {TarItem::Fifo, "fifo.dylib", "", 0666},
        tarFile("..", "dots"),
        tarFile("x/.", "dot"),
        tarFile("x/..", "dotdot"),
    };
    auto result = unpack(kMacLlama, items, box.dest());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(box.outsideUntouched());
    EXPECT_EQ(treeOf(box.dest()), (std::set<std::string>{
        "llama-server (0755)", "abs.dylib (0755)", "dotdot.dylib (0755)", "payload.dylib (0755)", "evil.dylib (0755)"}));
    EXPECT_EQ(readFile(box.dest() + "/evil.dylib"), "pwned");

    // The Linux table keeps links, but never one that leads out.
    Sandbox linux;
    auto refused = unpackRelease(kLinuxLlama,
                                 linux.archive("l.tar.gz", buildTarGz({tarSymlink("libescape.so", linux.outside()),
                                                                       tarFile("libescape.so/libpayload.so", "x")})),
                                 linux.dest(), app.board);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(linux.outsideUntouched());
}

TEST_F(UnpackTest, BrokenArchivesFailCleanly) {
    // Big incompressible files last, so a cut lands inside a file each table takes.
    std::string good = buildTarGz({tarFile("bin/llama-server", "#!server"), tarFile("bin/libbig.dylib", randomBytes(300'000)),
                                   tarFile("bin/cloudflared", randomBytes(300'000))});
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;  // expected text, or "" for any libarchive message
    };
    const Case cases[] = {
        {"plain tar without gzip", buildTarGz({tarFile("llama-server", "x")}, false), "gzip: invalid header"},
        {"text", "<html>Not Found</html>", "gzip: invalid header"},
        {"empty file", "", "gzip: invalid header"},
        {"gzip without tar inside", gzipBytes(randomBytes(4096)), ""},
        {"gzip stream cut short", good.substr(0, good.size() * 2 / 3), ""},
        {"gzip header only", good.substr(0, 12), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto* asset : {&kMacLlama, &kMacCloudflared}) {
            Sandbox fresh;
            auto result = unpackRelease(*asset, fresh.archive("a.tar.gz", c.bytes), fresh.dest(), app.board);
            ASSERT_FALSE(result);
            if (c.error.empty()) {
                EXPECT_NE(result.error().text(), "");
                EXPECT_EQ(result.error().text().find("not found in archive"), std::string::npos);
            } else {
                EXPECT_EQ(result.error().text(), c.error);
            }
            EXPECT_TRUE(fresh.outsideUntouched());
        }
    }
    auto missing = unpackRelease(kMacLlama, box.archives() + "/nope.tar.gz", box.dest(), app.board);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open " + box.archives() + "/nope.tar.gz: No such file or directory");
}

TEST_F(UnpackTest, TunnelClientIsTheFirstRegularFileOfThatNameOrTheDownloadItself) {
    struct Case {
        const char* what;
        std::vector<TarItem> items;
        std::string content;  // expected content of cloudflared, or "" for "file not found in archive"
    };
    const Case cases[] = {
        {"nested path, first match wins",
         {tarFile("README", "r"), tarFile("bin/cloudflared", "#!first"), tarFile("cloudflared", "#!second")},
         "#!first"},
        {"links and folders of that name are passed over",
         {tarSymlink("cloudflared", box.victim()), tarDir("x/cloudflared/"), tarHardlink("y/cloudflared", "README"),
          tarFile("z/cloudflared", "#!real")},
         "#!real"},
        {"names are case-sensitive", {tarFile("Cloudflared", "#!x"), tarFile("cloudflared.exe", "#!x")}, ""},
        {"empty archive", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox fresh;
        auto result = unpackRelease(kMacCloudflared, fresh.archive("cf.tgz", buildTarGz(c.items)), fresh.dest(), app.board);
        if (c.content.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), "file not found in archive");
        } else {
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_EQ(treeOf(fresh.dest()), std::set<std::string>{"cloudflared (0755)"});
            EXPECT_EQ(readFile(fresh.dest() + "/cloudflared"), c.content);
        }
        EXPECT_TRUE(fresh.outsideUntouched());
    }
    // On Linux the download is the program.
    Sandbox bare;
    ASSERT_TRUE(unpackRelease(kLinuxCloudflared, bare.archive("cloudflared-linux-amd64", "\x7f" "ELF tunnel"),
                              bare.dest(), app.board));
    EXPECT_EQ(treeOf(bare.dest()), std::set<std::string>{"cloudflared (0755)"});
    EXPECT_EQ(readFile(bare.dest() + "/cloudflared"), "\x7f" "ELF tunnel");
}

#ifdef FAKE_LINKED_DIR
TEST(LinkedLibraries, ReadsTheNeededNamesOfARealProgram) {
    auto needed = linkedLibraries(std::string(FAKE_LINKED_DIR) + "/llama-server", Platform::LinuxX64);
    ASSERT_TRUE(needed) << needed.error().text();
    EXPECT_NE(std::find(needed->begin(), needed->end(), "libllama.so.0"), needed->end());
    EXPECT_NE(std::find(needed->begin(), needed->end(), "libc.so.6"), needed->end());
    auto library = linkedLibraries(std::string(FAKE_LINKED_DIR) + "/libllama.so.0.0.7668", Platform::LinuxX64);
    ASSERT_TRUE(library);
    EXPECT_EQ(std::find(library->begin(), library->end(), "libllama.so.0"), library->end());
}
#endif

// Host probing through real child processes: stand-in `sysctl` and `vm_stat` scripts on PATH.
#include <gtest/gtest.h>

#include "app/modelserver/host_probe.hpp"
#include "app/modelserver/host_facts.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using tolvar::testing::PathDir;
using tolvar::testing::readFile;

namespace {

constexpr uint64_t GiB = 1073741824ULL;

TEST(HostProbe, FiguresComeFromTheTwoTools) {
    PathDir bin;
    // The script exits with 3 unless its first two arguments are exactly -n hw.memsize, so a
    // changed query gets no figure. The number it prints is 16 GiB in bytes.
    bin.script("sysctl", "[ \"$1 $2\" = '-n hw.memsize' ] || exit 3\necho 17179869184");
    bin.script("vm_stat",
               "printf 'Mach Virtual Memory Statistics: (page size of 16384 bytes)\\n'\n"
               "printf 'Pages free:                               3.\\n'\n"
               "printf 'Pages inactive:                           1.\\n'");
    HostProbe host;
    MachineMemory info = host.memory();
    EXPECT_EQ(info.total, 16 * GiB);
    // Free and inactive pages both count, multiplied by the page size from the header: (3 + 1) *
    // 16384 = 65536.
    EXPECT_EQ(info.available, 65536u);
    EXPECT_EQ(host.chooseCtxSize(), 16384);
}

TEST(HostProbe, FailingVmStatGivesNoAvailableMemoryButKeepsTheTotal) {
    PathDir bin;
    bin.script("sysctl", "echo 8589934592");
    // A page count is printed before the exit with 1, and the test expects that count to go
    // unused.
    bin.script("vm_stat", "echo 'Pages free: 100.'\nexit 1");
    HostProbe host;
    MachineMemory info = host.memory();
    EXPECT_EQ(info.total, 8 * GiB);
    EXPECT_EQ(info.available, 0u);
    EXPECT_EQ(host.chooseCtxSize(), 4096);
}

TEST(HostProbe, UnparsableTotalMeansNoTotal) {
    PathDir bin;
    // This script succeeds but prints no number, so the total is lost in parsing and not through
    // an exit status.
    bin.script("sysctl", "echo 'hw.memsize: lots'");
    bin.script("vm_stat", "echo 'Pages free: 1.'");
    HostProbe host;
#if defined(__APPLE__)
    EXPECT_EQ(host.memory().total, 0u);
    EXPECT_EQ(host.chooseCtxSize(), 2048);
#else
    // Without a total from the tools, the kernel's own report answers for both figures.
    MachineMemory kernel = hostfacts::parseMeminfo(readFile("/proc/meminfo"));
    // Without this check, two zero totals would compare equal below and prove nothing.
    ASSERT_GT(kernel.total, 0u);
    MachineMemory info = host.memory();
    EXPECT_EQ(info.total, kernel.total);
    // Available memory can change between the two readings, so only the total is compared exactly.
    EXPECT_GT(info.available, 0u);
    EXPECT_EQ(host.chooseCtxSize(), hostfacts::ctxSizeForTotal(kernel.total));
#endif
}

}  // namespace

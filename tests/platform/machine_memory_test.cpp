#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/machine_memory.hpp"

using namespace tolvar;
using namespace tolvar::hostfacts;

namespace {

constexpr uint64_t GiB = 1073741824ULL;

struct VmStatCase {
    const char* name;
    const char* text;
    uint64_t available;
};

TEST(VmStatParser, AvailableIsPageSizeTimesFreePlusInactive) {
    const VmStatCase cases[] = {
        {"header names 16 KiB pages",
         "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
         "Pages free:                               3.\n"
         "Pages active:                          9999.\n"
         "Pages inactive:                           1.\n",
         65536},
        {"no page-size line means 4 KiB pages", "Pages free: 10.\nPages inactive: 5.\n", 15 * 4096},
        {"no final line end", "Pages free: 2.\nPages inactive: 1.", 3 * 4096},
        {"value that is not a number leaves 0", "Pages free: lots.\nPages inactive: 1.\n", 4096},
        {"failed line keeps the earlier value", "Pages free: 7.\nPages free: x7.\n", 7 * 4096},
        {"last parsing line wins", "Pages free: 1.\nPages free: 2.\n", 2 * 4096},
        {"full stop followed by blanks does not parse", "Pages free: 3. \nPages inactive: 1.\n", 4096},
        {"only one full stop comes off", "Pages free: 3..\n", 0},
        {"value without full stop", "Pages free:   12\n", 12 * 4096},
        {"negative count does not parse", "Pages free: -3.\n", 0},
        {"count beyond 64 bits does not parse", "Pages free: 18446744073709551616.\n", 0},
        {"prefix must start the line", " Pages free: 3.\nXPages inactive: 1.\n", 0},
        {"page size that is not a number keeps 4096", "(page size of lots bytes)\nPages free: 1.\n", 4096},
        {"page size without the trailing blank is ignored", "page size of\t8192\nPages free: 1.\n", 4096},
        {"later page-size line wins", "page size of 8192 bytes\npage size of 16384 bytes\nPages free: 1.\n", 16384},
        {"page size read before or after the counts",
         "Pages free: 1.\nPages inactive: 1.\n(page size of 16384 bytes)\n", 2 * 16384},
        {"empty output", "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseVmStatAvailable(c.text), c.available) << c.name;
    }
}

TEST(VmStatParser, CountsTooLargeToMultiplyOutAreUnknown) {
    // 2^52 free pages of 2^13 bytes: 2^65 bytes.
    EXPECT_EQ(parseVmStatAvailable("page size of 8192 bytes\nPages free: 4503599627370496.\n"), 0u);
    // (2^50 + 1) pages of 2^14 bytes would wrap to 16384 bytes, a machine that seems out of memory.
    EXPECT_EQ(parseVmStatAvailable("page size of 16384 bytes\nPages free: 1125899906842625.\n"), 0u);
    // Free plus inactive pages that overflow before the multiplication.
    EXPECT_EQ(parseVmStatAvailable("page size of 1 bytes\nPages free: 18446744073709551615.\nPages inactive: 2.\n"), 0u);
}

TEST(MemsizeParser, TrimsAndRejectsAnythingButADecimalNumber) {
    const std::pair<const char*, uint64_t> cases[] = {
        {"17179869184\n", 16 * GiB},
        {"  8589934592 \t\n", 8 * GiB},
        {"", 0},
        {"abc", 0},
        {"-1", 0},
        {"+5", 0},
        {"12 GB", 0},
        {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
        {"18446744073709551616", 0},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parseMemsize(text), want) << '"' << text << '"';
}

TEST(MeminfoParser, ReadsTotalAndAvailableInKilobytes) {
    MachineMemory info = parseMeminfo(
        "MemTotal:       16318024 kB\n"
        "MemFree:         1000000 kB\n"
        "MemAvailable:    8000000 kB\n"
        "Buffers:          100000 kB\n");
    EXPECT_EQ(info.total, 16318024ULL * 1024);
    EXPECT_EQ(info.available, 8000000ULL * 1024);

    MachineMemory partial = parseMeminfo("MemTotal: junk kB\nMemAvailable: 4 kB");
    EXPECT_EQ(partial.total, 0u);
    EXPECT_EQ(partial.available, 4096u);

    // A count of kB whose bytes do not fit in 64 bits is no count (it would wrap to 1024 here).
    MachineMemory huge = parseMeminfo("MemTotal: 18014398509481985 kB\nMemAvailable: 4 kB\n");
    EXPECT_EQ(huge.total, 0u);
    EXPECT_EQ(huge.available, 4096u);
}

}  // namespace

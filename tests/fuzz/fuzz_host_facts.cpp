// The text of `sysctl -n hw.memsize`, `vm_stat` and /proc/meminfo as the memory probe reads it,
// and the GPU probe's device lines (a driver's text).
// Invariant: a number is read only from digits and is exactly their value; a byte count is the
// exact product of what the text says, or 0 (unknown) when that does not fit in 64 bits, never
// a wrapped-around small one; the context size is one of the five the table knows. A GPU is
// picked only from a GPU-type device of Vulkan 1.2 or later that the text lists, with a one-line
// printable name and, integrated, no more memory than the machine's.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/modelserver/host_facts.hpp"
#include "app/modelserver/vulkan_gpu.hpp"
#include "fuzz_check.hpp"

namespace {

using u128 = unsigned __int128;

u128 exactValue(std::string_view digits) {
    u128 v = 0;
    for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
    return v;
}

uint64_t expected(u128 exact) { return exact > UINT64_MAX ? 0 : static_cast<uint64_t>(exact); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvar::hostfacts;

    // Well-formed reports with numbers the input picks.
    if (size >= 24) {
        uint64_t n[3];
        std::memcpy(n, data, sizeof n);
        const std::string vmStat = "Mach Virtual Memory Statistics: (page size of " + std::to_string(n[0]) +
                                   " bytes)\nPages free:                               " + std::to_string(n[1]) +
                                   ".\nPages active:                             5.\nPages inactive:                " +
                                   std::to_string(n[2]) + ".\n";
        // A sum past 64 bits makes the product unknown whatever the page size (and its product
        // could pass 128 bits).
        const u128 pages = static_cast<u128>(n[1]) + n[2];
        FUZZ_CHECK(parseVmStatAvailable(vmStat) == (pages > UINT64_MAX ? 0 : expected(static_cast<u128>(n[0]) * pages)));
        const std::string meminfo = "MemTotal:       " + std::to_string(n[1]) + " kB\nMemFree:  12 kB\nMemAvailable:   " +
                                    std::to_string(n[2]) + " kB\n";
        auto info = parseMeminfo(meminfo);
        FUZZ_CHECK(info.total == expected(static_cast<u128>(n[1]) * 1024));
        FUZZ_CHECK(info.available == expected(static_cast<u128>(n[2]) * 1024));
        data += 24;
        size -= 24;
    }

    // And anything at all.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto v = parseUint64(text)) {
        FUZZ_CHECK(!text.empty());  // leading zeros are allowed, so any length
        for (char c : text) FUZZ_CHECK(c >= '0' && c <= '9');
        FUZZ_CHECK(exactValue(text) == *v);
    }
    const int ctx = ctxSizeForTotal(parseMemsize(text));
    FUZZ_CHECK(ctx == 2048 || ctx == 4096 || ctx == 8192 || ctx == 16384 || ctx == 32768);
    (void)parseVmStatAvailable(text);
    (void)parseMeminfo(text);

    using tolvar::modelserver::VulkanType;
    if (auto devices = tolvar::modelserver::parseProbeOutput(text)) {
        constexpr uint64_t kRam = 16ULL << 30;
        auto gpu = tolvar::modelserver::pickVulkanGpu(*devices, kRam);
        bool listed = false;
        for (const auto& d : *devices) {
            FUZZ_CHECK(!d.name.empty() && d.name.size() <= 256 * 3);  // invalid bytes become U+FFFD
            for (char c : d.name) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
            if (!gpu || d.name != gpu->name) continue;
            bool usable = d.type == VulkanType::Discrete || d.type == VulkanType::Integrated || d.type == VulkanType::Virtual;
            usable = usable && (d.apiMajor > 1 || (d.apiMajor == 1 && d.apiMinor >= 2));
            uint64_t memory = d.type == VulkanType::Integrated && d.memoryBytes > kRam ? kRam : d.memoryBytes;
            listed = listed || (usable && memory == gpu->workingSetLimit);
        }
        FUZZ_CHECK(!gpu || listed);
    }
    return 0;
}

// The machine's memory from the system's tools (see machine_memory.hpp).
#include "support/machine_memory.hpp"

#include <charconv>
#include <string>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace tolvar {
namespace hostfacts {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The value of a "Pages free:"-style line: one trailing full stop comes off before the blanks,
// so "3. " stays unparsable.
std::optional<uint64_t> pageCount(std::string_view rest) {
    if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    return parseUint64(trimSpace(rest));
}

}  // namespace

std::optional<uint64_t> parseUint64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

uint64_t parseMemsize(std::string_view output) { return parseUint64(trimSpace(output)).value_or(0); }

uint64_t parseVmStatAvailable(std::string_view output) {
    static constexpr std::string_view kPageSize = "page size of ";
    static constexpr std::string_view kFree = "Pages free:";
    static constexpr std::string_view kInactive = "Pages inactive:";
    uint64_t pageSize = 4096, freePages = 0, inactivePages = 0;
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t nl = output.find('\n', start);
        std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? output.size() + 1 : nl + 1;

        if (line.find("page size of") != std::string_view::npos) {
            std::size_t at = line.find(kPageSize);
            if (at == std::string_view::npos) continue;
            // The piece between this separator and the next one, up to its first blank.
            std::string_view piece = line.substr(at + kPageSize.size());
            piece = piece.substr(0, piece.find(kPageSize));
            if (auto v = parseUint64(piece.substr(0, piece.find(' ')))) pageSize = *v;
        } else if (startsWith(line, kFree)) {
            if (auto v = pageCount(line.substr(kFree.size()))) freePages = *v;
        } else if (startsWith(line, kInactive)) {
            if (auto v = pageCount(line.substr(kInactive.size()))) inactivePages = *v;
        }
    }
    // Counts too large to multiply out say nothing true about this machine: unknown, not a
    // wrapped-around small number.
    uint64_t pages = 0, bytes = 0;
    if (__builtin_add_overflow(freePages, inactivePages, &pages) || __builtin_mul_overflow(pageSize, pages, &bytes))
        return 0;
    return bytes;
}

MachineMemory parseMeminfo(std::string_view text) {
    MachineMemory info;
    auto field = [](std::string_view line, std::string_view name) -> std::optional<uint64_t> {
        if (!startsWith(line, name)) return std::nullopt;
        std::string_view rest = trimSpace(line.substr(name.size()));
        uint64_t unit = 1;
        if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "kB") {
            rest = trimSpace(rest.substr(0, rest.size() - 2));
            unit = 1024;
        }
        auto v = parseUint64(rest);
        uint64_t bytes = 0;
        if (!v || __builtin_mul_overflow(*v, unit, &bytes)) return std::nullopt;
        return bytes;
    };
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        if (auto v = field(line, "MemTotal:")) info.total = *v;
        if (auto v = field(line, "MemAvailable:")) info.available = *v;
    }
    return info;
}

}  // namespace hostfacts

namespace {

// The one place that knows the platform. macOS answers through `sysctl` and `vm_stat` alone.
// Elsewhere those tools are still asked first (so stand-ins on PATH decide the figures), and
// when they give no total the kernel's own report supplies both figures.
#if defined(__APPLE__)
constexpr bool kKernelReportFallback = false;
#else
constexpr bool kKernelReportFallback = true;
#endif

MachineMemory kernelMemoryReport() {
    auto text = readSmallFile("/proc/meminfo");
    if (!text) return {};
    return hostfacts::parseMeminfo(*text);
}

}  // namespace

MachineMemory readMachineMemory() {
    MachineMemory info;
    if (auto out = runCapture("sysctl", {"-n", "hw.memsize"})) info.total = hostfacts::parseMemsize(*out);
    if (kKernelReportFallback && info.total == 0) return kernelMemoryReport();
    if (auto out = runCapture("vm_stat", {})) info.available = hostfacts::parseVmStatAvailable(*out);
    return info;
}

}  // namespace tolvar

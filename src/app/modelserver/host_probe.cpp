// Host capability probing: memory from the system's tools, the GPU answer, the context size.
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "app/modelserver/host_probe.hpp"

#include "app/core/status_board.hpp"
#include "app/modelserver/host_facts.hpp"
#include "app/modelserver/vulkan_gpu.hpp"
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

RamInfo parseMeminfo(std::string_view text) {
    RamInfo info;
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

int ctxSizeForTotal(uint64_t totalBytes) {
    double gib = static_cast<double>(totalBytes) / 1073741824.0;
    if (gib < 8) return 2048;
    if (gib < 12) return 4096;
    if (gib < 16) return 8192;
    if (gib < 24) return 16384;
    return 32768;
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

RamInfo kernelMemoryReport() {
    auto text = readSmallFile("/proc/meminfo");
    if (!text) return {};
    return hostfacts::parseMeminfo(*text);
}

}  // namespace

HostProbe::HostProbe(StatusBoard& board, GpuProbeOptions gpu) : board_(board), gpuOptions_(std::move(gpu)) {}

RamInfo HostProbe::getDarwinRAMInfo() {
    RamInfo info;
    if (auto out = runCapture("sysctl", {"-n", "hw.memsize"})) info.total = hostfacts::parseMemsize(*out);
    if (kKernelReportFallback && info.total == 0) return kernelMemoryReport();
    if (auto out = runCapture("vm_stat", {})) info.available = hostfacts::parseVmStatAvailable(*out);
    return info;
}

bool HostProbe::macLike() const {
#ifdef __APPLE__
    constexpr bool kMac = true;
#else
    constexpr bool kMac = false;
#endif
    std::lock_guard lock(mu_);
    return simulated_ ? simulatedMac_ : kMac;
}

void HostProbe::simulateMac(std::optional<GpuDevice> answer) {
    std::lock_guard lock(mu_);
    simulated_ = true;
    simulatedMac_ = true;
    simulatedAnswer_ = std::move(answer);
}

void HostProbe::simulateElsewhere() {
    std::lock_guard lock(mu_);
    simulated_ = true;
    simulatedMac_ = false;
}

std::optional<GpuDevice> HostProbe::metalDevice() {
    {
        std::lock_guard lock(mu_);
        if (gpuChecked_) return device_;
    }
    // Asked outside the lock: creating a device object talks to the system. Two first calls may
    // both ask; the first answer stored is the one kept.
    bool simulated = false;
    std::optional<GpuDevice> answer;
    {
        std::lock_guard lock(mu_);
        simulated = simulated_;
        answer = simulatedAnswer_;
    }
    if (!simulated) answer = probeMetalDevice();
    bool filled = false;
    std::string name;
    {
        std::lock_guard lock(mu_);
        if (!gpuChecked_) {
            device_ = answer;
            gpuAvailable_ = answer.has_value();
            gpuName_ = answer ? answer->name + " (Metal)" : "";
            gpuChecked_ = true;
            filled = true;
        }
        answer = device_;
        name = gpuName_;
    }
    if (filled) board_.addLog(answer ? "Detected " + name : "No Metal GPU found: the model runs on the CPU");
    return answer;
}

bool HostProbe::hasMetalGPU() { return macLike() && metalDevice().has_value(); }

std::optional<GpuDevice> HostProbe::vulkanDevice() {
    {
        std::lock_guard lock(mu_);
        if (vulkanChecked_) return vulkan_;
    }
    // Run outside the lock: the probe is a child process that may take up to its time limit.
    // Two first calls may both run it; the first answer stored is the one kept.
    std::optional<GpuDevice> answer;
    std::string failure;
    if (!gpuOptions_.cpuOnly) {
        const std::string program =
            gpuOptions_.program.empty() ? besideExecutable("tolvar-gpu-probe") : gpuOptions_.program;
        auto probe = modelserver::runVulkanProbe(program, gpuOptions_.loader, gpuOptions_.limit, interrupt_.fd());
        failure = probe.failure;
        // The memory caps an integrated GPU's figure; without a device there is nothing to cap.
        const uint64_t total = probe.devices.empty() ? 0 : getDarwinRAMInfo().total;
        answer = modelserver::pickVulkanGpu(probe.devices, total);
    }
    bool filled = false;
    {
        std::lock_guard lock(mu_);
        if (!vulkanChecked_) {
            vulkan_ = answer;
            vulkanChecked_ = true;
            gpuChecked_ = true;
            gpuAvailable_ = answer.has_value();
            gpuName_ = answer ? answer->name + " (Vulkan)" : "";
            filled = true;
        }
        answer = vulkan_;
    }
    if (!filled) return answer;
    if (gpuOptions_.cpuOnly) {
        board_.addLog("No GPU offload: the CPU build is forced (TOLVAR_CPU_BUILD)");
    } else {
        // No loader is the common case and says all in the one line; a probe that crashed or
        // hung is worth its reason.
        if (!answer && !failure.empty() && !failure.starts_with("cannot load ")) board_.addLog("Vulkan probe: " + failure);
        board_.addLog(modelserver::detectionLine(answer));
    }
    return answer;
}

bool HostProbe::vulkanBuildWanted() {
    if (macLike() || gpuOptions_.cpuOnly) return false;
    bool device = vulkanDevice().has_value();
    std::lock_guard lock(mu_);
    return device && !vulkanGivenUp_;
}

bool HostProbe::giveUpVulkan() {
    std::lock_guard lock(mu_);
    return !std::exchange(vulkanGivenUp_, true);
}

std::string HostProbe::gpuName() const {
    std::lock_guard lock(mu_);
    return gpuName_;
}

bool HostProbe::gpuChecked() const {
    std::lock_guard lock(mu_);
    return gpuChecked_;
}

bool HostProbe::hasNvidiaGPU() { return false; }

int HostProbe::chooseCtxSize() { return hostfacts::ctxSizeForTotal(getDarwinRAMInfo().total); }

}  // namespace tolvar

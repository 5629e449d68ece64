/*
 * Turns a child process's text answer into the one GPU that model launches may count on, plus the
 * log wording for it. Control runs in one direction: runVulkanProbe runs the program and hands its
 * output to parseProbeOutput, pickVulkanGpu reduces the resulting list to at most one device, and
 * detectionLine words that choice. Reading is all or nothing: one bad line discards the devices
 * before it, so a caller gets a complete list or a failure text. No state outlives a call.
 */
#include "app/modelserver/vulkan_gpu.hpp"

#include <algorithm>
#include <cstdio>

#include "app/modelserver/host_facts.hpp"
#include "support/text.hpp"
#include "support/child_process.hpp"

namespace tolvar::modelserver {
namespace {

constexpr std::size_t kMaxProbeOutput = 64 * 1024;

// An unknown word is not mapped to Other: it gives nullopt, which makes parseDevice reject the
// line and parseProbeOutput the whole list.
std::optional<VulkanType> typeFromWord(std::string_view word) {
    if (word == "integrated") return VulkanType::Integrated;
    if (word == "discrete") return VulkanType::Discrete;
    if (word == "virtual") return VulkanType::Virtual;
    if (word == "cpu") return VulkanType::Cpu;
    if (word == "other") return VulkanType::Other;
    return std::nullopt;
}

// The next blank-separated word of `rest`, taken off its front.
std::string_view takeWord(std::string_view& rest) {
    // Without a blank, `end` is npos, so the word is all that remains and `rest` becomes empty.
    // Two blanks in a row yield an empty word.
    std::size_t end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return word;
}

// Takes three words off the front and leaves the rest as the name, blanks included: "discrete
// 1.3.260 17163091968 Some GPU" gives type Discrete, version 1.3, that many bytes and "Some GPU".
std::optional<VulkanDevice> parseDevice(std::string_view rest) {
    VulkanDevice d;
    auto type = typeFromWord(takeWord(rest));
    if (!type) return std::nullopt;
    d.type = *type;
    std::string_view version = takeWord(rest);
    std::size_t dot1 = version.find('.');
    // A missing first dot carries over as npos, so the one check below rejects both "1" and "1.3".
    std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : version.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos) return std::nullopt;
    auto major = hostfacts::parseUint64(version.substr(0, dot1));
    auto minor = hostfacts::parseUint64(version.substr(dot1 + 1, dot2 - dot1 - 1));
    auto patch = hostfacts::parseUint64(version.substr(dot2 + 1));
    // The patch number must parse but is not kept. The bound of 1023 also makes the narrowing
    // casts below lossless.
    if (!major || !minor || !patch || *major > 1023 || *minor > 1023) return std::nullopt;
    d.apiMajor = static_cast<uint32_t>(*major);
    d.apiMinor = static_cast<uint32_t>(*minor);
    auto memory = hostfacts::parseUint64(takeWord(rest));
    if (!memory || rest.empty()) return std::nullopt;
    d.memoryBytes = *memory;
    // The driver's text goes to the log and the page: one line of valid UTF-8.
    std::string name(rest.substr(0, 256));
    for (char& c : name) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there, and
        // every non-ASCII letter would be blanked.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    // Comes after the cut to 256 bytes, which can split a multi-byte character.
    d.name = validUtf8(name);
    return d;
}

// Zero means never picked: pickVulkanGpu skips such a device whatever its memory.
int rank(VulkanType type) {
    switch (type) {
        case VulkanType::Discrete: return 3;
        case VulkanType::Integrated: return 2;
        case VulkanType::Virtual: return 1;
        default: return 0;
    }
}

}  // namespace

Result<std::vector<VulkanDevice>> parseProbeOutput(std::string_view output) {
    std::vector<VulkanDevice> devices;
    // A last line without a newline still counts, and empty output is an empty list, not an error.
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t nl = output.find('\n', start);
        std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? output.size() : nl + 1;
        if (line.empty()) continue;
        if (line.starts_with("error ")) return fail(std::string(line.substr(6)));
        if (!line.starts_with("device ")) return fail("the GPU probe wrote an unknown line");
        auto device = parseDevice(line.substr(7));
        if (!device) return fail("the GPU probe wrote a device line that does not parse");
        devices.push_back(std::move(*device));
    }
    return devices;
}

std::optional<GpuDevice> pickVulkanGpu(const std::vector<VulkanDevice>& devices, uint64_t totalMemory) {
    const VulkanDevice* best = nullptr;
    for (const auto& d : devices) {
        bool usable = rank(d.type) > 0 && (d.apiMajor > 1 || (d.apiMajor == 1 && d.apiMinor >= 2));
        if (!usable) continue;
        // Type outweighs memory: a discrete GPU with 8 GiB beats an integrated one reporting 24
        // GiB. On a full tie the device listed first stays.
        if (!best || rank(d.type) > rank(best->type) ||
            (rank(d.type) == rank(best->type) && d.memoryBytes > best->memoryBytes)) {
            best = &d;
        }
    }
    if (!best) return std::nullopt;
    uint64_t memory = best->memoryBytes;
    // Zero means the total is unknown; without that test the minimum would be 0. A 24 GiB heap on
    // a 16 GiB machine counts as 16 GiB.
    if (best->type == VulkanType::Integrated && totalMemory > 0) memory = std::min(memory, totalMemory);
    return GpuDevice{.name = best->name, .workingSetLimit = memory};
}

VulkanProbe runVulkanProbe(const std::string& program, const std::string& loader, std::chrono::milliseconds limit,
                           int interruptFd) {
    VulkanProbe probe;
    auto run = runCaptureWithin(program, {loader}, limit, kMaxProbeOutput, interruptFd);
    if (!run) {
        probe.failure = "cannot run " + program + ": " + run.error().text();
        return probe;
    }
    // A probe that a driver holds in the kernel does not even end on SIGKILL: it was left to the
    // reaper, and the start goes on without a GPU.
    const std::string stuck = run->stuck ? ", and it did not end when killed (pid " + std::to_string(run->pid) +
                                               "; left to the reaper)"
                                         : "";
    if (run->interrupted) {
        probe.failure = "the GPU probe was stopped: the app is quitting" + stuck;
        return probe;
    }
    if (run->timedOut) {
        probe.failure = "the GPU probe did not answer within " + std::to_string(limit.count()) + " ms" + stuck;
        return probe;
    }
    // Parsed before the exit status is looked at, so the probe's own "error" text is reported in
    // preference to how it ended.
    auto devices = parseProbeOutput(run->output);
    if (!devices) {
        probe.failure = devices.error().text();
    } else if (!run->exit) {
        // Killed by a signal or failing after its list: a driver that crashes on the way out
        // would crash the server too.
        probe.failure = "the GPU probe ended with " + run->exit.error().text();
    } else {
        // The list may be empty here with `failure` empty too: the probe worked and found no
        // device.
        probe.devices = std::move(*devices);
    }
    return probe;
}

std::string detectionLine(const std::optional<GpuDevice>& gpu) {
    return gpu ? "Detected " + gpu->name + " (Vulkan), " + gbText(gpu->workingSetLimit)
               : "No GPU offload: no Vulkan GPU found";
}

std::string gbText(uint64_t bytes) {
    char text[32];
    // Divides by 2^30: 17163091968 bytes are 15.98, written "16.0 GB".
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1073741824.0);
    return text;
}

}  // namespace tolvar::modelserver

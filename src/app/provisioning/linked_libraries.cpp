#include "app/provisioning/linked_libraries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "support/unique_fd.hpp"

namespace tolvar {
namespace {

// A program larger than this is not a llama.cpp release's server.
constexpr std::size_t kMaxProgramBytes = 512u << 20;

Result<std::string> readWhole(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail("open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("stat " + path + ": " + std::strerror(errno));
    if (static_cast<std::size_t>(st.st_size) > kMaxProgramBytes) return fail(path + " is too large to be the program");
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("read " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Bounds-checked little- and big-endian reads; false when the bytes are not there.
bool le(const std::string& b, uint64_t at, int size, uint64_t& out) {
    if (at > b.size() || b.size() - at < static_cast<uint64_t>(size)) return false;
    out = 0;
    for (int i = size - 1; i >= 0; --i) out = (out << 8) | static_cast<unsigned char>(b[at + i]);
    return true;
}
bool be(const std::string& b, uint64_t at, int size, uint64_t& out) {
    if (at > b.size() || b.size() - at < static_cast<uint64_t>(size)) return false;
    out = 0;
    for (int i = 0; i < size; ++i) out = (out << 8) | static_cast<unsigned char>(b[at + i]);
    return true;
}
std::string cString(const std::string& b, uint64_t at, uint64_t end) {
    if (at >= end || end > b.size()) return "";
    std::size_t stop = b.find('\0', at);
    if (stop == std::string::npos || stop >= end) return "";
    return b.substr(at, stop - at);
}

constexpr int kElfMachineX86_64 = 62;

Result<std::vector<std::string>> elfNeeded(const std::string& b, const std::string& path) {
    auto bad = [&](const std::string& why) { return fail(path + " is not a program for this machine (" + why + ")"); };
    if (b.size() < 64 || b[4] != 2 || b[5] != 1) return bad("not a 64-bit little-endian ELF file");
    uint64_t machine = 0, shoff = 0, shentsize = 0, shnum = 0;
    le(b, 18, 2, machine);
    le(b, 0x28, 8, shoff);
    le(b, 0x3A, 2, shentsize);
    le(b, 0x3C, 2, shnum);
    if (machine != kElfMachineX86_64) return bad("ELF machine " + std::to_string(machine) + ", not x86-64");
    if (shentsize < 64) return bad("no section table");

    auto section = [&](uint64_t index, uint64_t field, int size, uint64_t& out) {
        return le(b, shoff + index * shentsize + field, size, out);
    };
    std::vector<std::string> needed;
    for (uint64_t i = 0; i < shnum; ++i) {
        uint64_t type = 0, offset = 0, size = 0, link = 0;
        if (!section(i, 4, 4, type) || !section(i, 24, 8, offset) || !section(i, 32, 8, size) ||
            !section(i, 40, 4, link)) {
            return bad("section table cut short");
        }
        if (type != 6 /* SHT_DYNAMIC */) continue;
        uint64_t strOffset = 0, strSize = 0;
        if (link >= shnum || !section(link, 24, 8, strOffset) || !section(link, 32, 8, strSize) ||
            strOffset > b.size() || b.size() - strOffset < strSize) {
            return bad("dynamic string table missing");
        }
        for (uint64_t at = offset; at + 16 <= offset + size; at += 16) {
            uint64_t tag = 0, value = 0;
            if (!le(b, at, 8, tag) || !le(b, at + 8, 8, value)) return bad("dynamic section cut short");
            if (tag == 0 /* DT_NULL */) break;
            if (tag != 1 /* DT_NEEDED */) continue;
            std::string name = cString(b, strOffset + value, strOffset + strSize);
            if (name.empty()) return bad("a needed library without a name");
            needed.push_back(name);
        }
    }
    return needed;
}

constexpr uint64_t kMachCpuArm64 = 0x0100000c;

Result<std::vector<std::string>> machoLoads(const std::string& b, uint64_t start, uint64_t end, const std::string& path) {
    auto bad = [&](const std::string& why) { return fail(path + " is not a program for this machine (" + why + ")"); };
    uint64_t magic = 0, cpu = 0, ncmds = 0, sizeofcmds = 0;
    if (!le(b, start, 4, magic) || magic != 0xfeedfacf) return bad("not a 64-bit Mach-O file");
    le(b, start + 4, 4, cpu);
    le(b, start + 16, 4, ncmds);
    le(b, start + 20, 4, sizeofcmds);
    if (cpu != kMachCpuArm64) return bad("Mach-O CPU type " + std::to_string(cpu) + ", not arm64");
    uint64_t at = start + 32;  // sizeof(mach_header_64)
    const uint64_t stop = at + sizeofcmds;
    if (stop > end) return bad("load commands cut short");
    std::vector<std::string> loads;
    for (uint64_t i = 0; i < ncmds; ++i) {
        uint64_t cmd = 0, size = 0, nameOffset = 0;
        if (!le(b, at, 4, cmd) || !le(b, at + 4, 4, size) || size < 8 || at + size > stop) {
            return bad("load commands cut short");
        }
        // LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB, LC_LOAD_UPWARD_DYLIB
        if (cmd == 0xc || cmd == 0x80000018 || cmd == 0x8000001f || cmd == 0x80000023) {
            if (!le(b, at + 8, 4, nameOffset) || nameOffset >= size) return bad("a library without a name");
            std::string name = cString(b, at + nameOffset, at + size);
            if (name.empty()) return bad("a library without a name");
            loads.push_back(name);
        }
        at += size;
    }
    return loads;
}

Result<std::vector<std::string>> machoLibraries(const std::string& b, const std::string& path) {
    uint64_t magic = 0;
    be(b, 0, 4, magic);
    if (magic != 0xcafebabe) return machoLoads(b, 0, b.size(), path);
    // A universal file: the arm64 slice counts.
    uint64_t count = 0;
    be(b, 4, 4, count);
    for (uint64_t i = 0; i < count && i < 64; ++i) {
        uint64_t cpu = 0, offset = 0, size = 0;
        if (!be(b, 8 + i * 20, 4, cpu) || !be(b, 8 + i * 20 + 8, 4, offset) || !be(b, 8 + i * 20 + 12, 4, size)) break;
        if (cpu == kMachCpuArm64 && offset <= b.size() && b.size() - offset >= size) {
            return machoLoads(b, offset, offset + size, path);
        }
    }
    return fail(path + " is not a program for this machine (no arm64 slice)");
}

}  // namespace

Result<std::vector<std::string>> linkedLibraries(const std::string& path, Platform platform) {
    auto bytes = readWhole(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (platform == Platform::LinuxX64) {
        if (bytes->compare(0, 4, "\x7f" "ELF") != 0) {
            return fail(path + " is not a program for this machine (not an ELF file)");
        }
        return elfNeeded(*bytes, path);
    }
    return machoLibraries(*bytes, path);
}

}  // namespace tolvar

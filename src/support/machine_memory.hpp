#pragma once
// The machine's memory: its total and how much is available now, as the system's own tools say.
// Model selection sizes the download by it, the model server its context and a GPU's share.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvar {

struct MachineMemory {
    uint64_t total = 0;      // bytes; 0 when it could not be read
    uint64_t available = 0;  // bytes: free plus inactive pages
};

// Asks `sysctl -n hw.memsize` and `vm_stat`, the macOS tools. Elsewhere they are still asked
// first (so stand-ins on PATH decide the figures), and when they give no total the kernel's
// report (/proc/meminfo) supplies both figures. Thread-safe, no lock; runs child processes, so
// never call it on an event loop.
MachineMemory readMachineMemory();

// The pure parsing behind it: no process, file or lock, so thread-safe and testable on text.
namespace hostfacts {

// An unsigned decimal number and nothing else: no sign, no blanks, no overflow.
std::optional<uint64_t> parseUint64(std::string_view text);

// Total bytes from the output of `sysctl -n hw.memsize` (white space around it allowed); 0 when
// it does not parse.
uint64_t parseMemsize(std::string_view output);

// Bytes in free plus inactive pages according to `vm_stat` output. Page size 4096 unless a
// "page size of N" line says otherwise; the last line of each kind that parses wins. 0 when the
// product does not fit in 64 bits.
uint64_t parseVmStatAvailable(std::string_view output);

// MemTotal and MemAvailable of a Linux /proc/meminfo text, in bytes; 0 for a missing field or
// one whose byte count does not fit in 64 bits.
MachineMemory parseMeminfo(std::string_view text);

}  // namespace hostfacts
}  // namespace tolvar

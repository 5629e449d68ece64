#pragma once
// What a program asks the dynamic loader for, read from the file itself: the DT_NEEDED names of
// a 64-bit little-endian ELF file (Linux), or the libraries named by the load commands of a
// 64-bit Mach-O file or of the arm64 slice of a universal one (macOS). Nothing is run.
//
// Thread-safe: no shared state.
#include <string>
#include <vector>

#include "app/provisioning/release_assets.hpp"
#include "support/error.hpp"

namespace tolvar {

// The libraries `path` links, in file order: ELF names as written ("libllama.so.0"), Mach-O
// paths as written ("@rpath/libllama.0.dylib", "/usr/lib/libc++.1.dylib"). Fails with
// "PATH is not a program for this machine (...)" when the file is not one built for
// `platform` (x86-64 ELF, arm64 Mach-O), and with the read error when it cannot be read.
Result<std::vector<std::string>> linkedLibraries(const std::string& path, Platform platform);

}  // namespace tolvar

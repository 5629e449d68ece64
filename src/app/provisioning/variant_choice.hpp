#pragma once
// Which of the repository's GGUF files fits the machine: the best quantisation of the preference
// list whose file is at most the memory less 4 GiB, else the smallest file that could be probed.
// Pure apart from the probe it is given; thread-safe when the probe is.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace tolvar {

// The patterns, best first; a file matches when its lower-cased name contains one.
std::span<const char* const> quantPreference();

// The size of one repository file, or why it could not be had.
using SizeProbe = std::function<Result<int64_t>(const std::string& file)>;

// Probes are not remembered: a file that matches several patterns is probed once for each.
Result<std::pair<std::string, int64_t>> chooseVariant(int64_t totalRAM, const std::vector<std::string>& files,
                                                      const SizeProbe& probe);

}  // namespace tolvar

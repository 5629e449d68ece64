#include "app/provisioning/variant_choice.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "support/files.hpp"

namespace tolvar {
namespace {

constexpr int64_t kRamReserve = 2LL * 1024 * 1024 * 1024;

// From 8-bit down to 2-bit quantisation. 16-bit files (F16, BF16) and UD-Q8_K_XL are not
// preferred: they take about twice Q8_0's memory and give half its reply speed, for answers
// users cannot tell apart. They are still taken when they are the smallest file that could be
// probed, and one already in the models folder is still used (it is never chosen here again).
constexpr std::array<const char*, 22> kQuantPreference = {
    "q8_0",    "q6_k_xl", "q6_k",   "q5_k_xl", "q5_k_m", "q5_k_s", "q4_k_xl", "q4_1",
    "q4_k_m",  "iq4_nl",  "q4_0",   "q4_k_s",  "iq4_xs", "q3_k_xl", "q3_k_m", "q3_k_s",
    "iq3_xxs", "q2_k_xl", "q2_k_l", "q2_k",    "iq2_m",  "iq2_xxs",
};

}  // namespace

std::span<const char* const> quantPreference() { return kQuantPreference; }

Result<std::pair<std::string, int64_t>> chooseVariant(int64_t totalRAM, const std::vector<std::string>& files,
                                                      const SizeProbe& probe) {
    if (files.empty()) return fail("no GGUF files found in repo");
    const int64_t budget = std::max<int64_t>(totalRAM - kRamReserve, 0);
    std::vector<std::string> lowered;
    lowered.reserve(files.size());
    for (const auto& f : files) lowered.push_back(toLower(f));

    // The reserve counts twice: off the memory and on top of the file.
    for (const char* pattern : kQuantPreference) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (lowered[i].find(pattern) == std::string::npos) continue;
            auto size = probe(files[i]);
            if (size && *size <= budget - kRamReserve) return std::pair{files[i], *size};
        }
    }

    std::optional<std::pair<std::string, int64_t>> smallest;
    for (const auto& f : files) {
        auto size = probe(f);
        if (size && (!smallest || *size < smallest->second)) smallest = std::pair{f, *size};
    }
    if (smallest) return *smallest;
    return fail("could not select a GGUF (size probing failed)");
}

}  // namespace tolvar

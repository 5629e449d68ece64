// Placeholder until model selection lands: the model found on disk, if any.
#include "app/app.hpp"

namespace tolvar {

Result<std::string> App::ensureGemma3nModel() {
    std::lock_guard lock(mu);
    return modelPath;
}
Result<std::vector<std::string>> App::listHFSiblings(const std::string&) { return std::vector<std::string>{}; }
Result<std::pair<std::string, int64_t>> App::chooseBestGemma3nVariant(int64_t, const std::vector<std::string>&) {
    return fail("no GGUF files found in repo");
}
Result<int64_t> App::hfFileSizeBytes(const std::string&, const std::string&) { return fail("could not determine file size"); }

}  // namespace tolvar

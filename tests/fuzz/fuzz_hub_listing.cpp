// The hub's answer to a model listing, and the local file names taken from it.
// Invariant: a digest is either "" or 64 lower-case hex digits; a local name is a single path
// element that names a file inside the models folder (not "", ".", "..", no "/", no NUL) and is
// the last element of the listed path.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/provisioning/hub_listing.hpp"
#include "fuzz_check.hpp"

namespace {

void checkName(const std::string& listed) {
    auto local = tolvar::localModelName(listed);
    if (!local) return;
    const std::string& name = *local;
    FUZZ_CHECK(!name.empty() && name != "." && name != "..");
    FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\0') == std::string::npos);
    FUZZ_CHECK(listed.size() >= name.size() && listed.compare(listed.size() - name.size(), name.size(), name) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    checkName(body);
    auto files = tolvar::parseHubListing(body);
    if (!files) return 0;
    for (const auto& file : *files) {
        FUZZ_CHECK(file.sha256.empty() || file.sha256.size() == 64);
        for (char c : file.sha256) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        checkName(file.name);
    }
    return 0;
}

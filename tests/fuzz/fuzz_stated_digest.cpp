// GitHub's answer for a release, read for the digest it states for one file.
// Invariant: the reader never throws, and what it accepts is 64 lower-case hex digits that the
// answer itself states as "sha256:<hex>" (in either case) for a file of exactly that name. The
// file's name is the input's first line; the answer is the rest.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/provisioning/stated_digest.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view name = newline == std::string_view::npos ? std::string_view("cloudflared-linux-amd64")
                                                                    : input.substr(0, newline);
    const std::string_view document = newline == std::string_view::npos ? input : input.substr(newline + 1);

    auto digest = tolvar::statedDigestIn(document, name);
    if (!digest) {
        FUZZ_CHECK(!digest.error().text().empty());
        return 0;
    }
    FUZZ_CHECK(digest->size() == 64);
    for (char c : *digest) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));

    // Read again on its own: the document is a release whose first file of that name states it.
    const auto doc = nlohmann::json::parse(document, nullptr, false);
    FUZZ_CHECK(doc.is_object() && doc.contains("assets") && doc["assets"].is_array());
    bool found = false;
    for (const auto& asset : doc["assets"]) {
        if (!asset.is_object() || !asset.contains("name") || !asset["name"].is_string() || asset["name"] != name) continue;
        const auto& stated = asset["digest"];
        FUZZ_CHECK(stated.is_string());
        std::string text = stated.get<std::string>();
        FUZZ_CHECK(text.size() == 71 && text.starts_with("sha256:"));
        for (auto& c : text) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        FUZZ_CHECK(text.substr(7) == *digest);
        found = true;
        break;
    }
    FUZZ_CHECK(found);
    return 0;
}

// A line of the tunnel client's output, scanned for the public URL.
// Invariant: a URL found is "https://", one label of ASCII letters, digits and hyphens that is
// not the service's own "api", then ".trycloudflare.com", and it occurs in the line as found.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/tunnel/url_pattern.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto pattern = tolvar::tunnel::UrlPattern::compile("trycloudflare.com");
    if (!pattern) std::abort();
    std::string_view line(reinterpret_cast<const char*>(data), size);
    auto url = pattern->find(line);
    if (!url) return 0;
    constexpr std::string_view scheme = "https://", domain = ".trycloudflare.com";
    if (!url->starts_with(scheme) || !url->ends_with(domain) || url->size() <= scheme.size() + domain.size()) std::abort();
    std::string_view label = std::string_view(*url).substr(scheme.size(), url->size() - scheme.size() - domain.size());
    for (char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) std::abort();
    }
    if (label == "api") std::abort();
    if (line.find(*url) == std::string_view::npos) std::abort();
    return 0;
}

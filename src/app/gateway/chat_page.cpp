#include "app/gateway/chat_page.hpp"

#include <array>
#include <utility>

namespace tolvar::gateway {
namespace {

// Only the page's own origin, for everything it loads and every request it makes. No inline
// script or style (the build makes none), no frames of it elsewhere, no base to bend its
// relative addresses, no form that posts anywhere.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string_view contentTypeOf(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".webmanifest", "application/manifest+json"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    for (const auto& [suffix, type] : kTypes) {
        if (path.ends_with(suffix)) return type;
    }
    return "application/octet-stream";
}

}  // namespace

const EmbeddedFile* findChatPageFile(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    if (!path.starts_with('/')) return nullptr;
    path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    for (const EmbeddedFile& file : chatPageFiles()) {
        if (file.path == path) return &file;
    }
    return nullptr;
}

OwnAnswer chatPageAnswer(const EmbeddedFile& file) {
    static constexpr std::array<HeaderField, 4> kPolicy{{
        {"Content-Security-Policy", kContentSecurityPolicy},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
    }};
    return {boost::beast::http::status::ok, contentTypeOf(file.path), kPolicy, file.bytes};
}

}  // namespace tolvar::gateway

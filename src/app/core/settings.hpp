#pragma once
// Addresses of outside services and the pinned archive digests: compiled-in defaults that an
// environment variable may override (that is how tests point the app at local stand-ins).
// Read once, on first use; thread-safe afterwards.
#include <string>

namespace tolvar {

struct Settings {
    std::string hubBaseURL;                // TOLVAR_HUB_BASE_URL
    std::string releasesBaseURL;           // TOLVAR_RELEASES_BASE_URL
    std::string versionBaseURL;            // TOLVAR_VERSION_BASE_URL (serves /tolvar.txt)
    std::string tunnelDomain;              // TOLVAR_TUNNEL_DOMAIN
    std::string llamaArchiveDigest;        // TOLVAR_LLAMA_ARCHIVE_SHA256
    std::string cloudflaredArchiveDigest;  // TOLVAR_CLOUDFLARED_ARCHIVE_SHA256
    // TOLVAR_CA_BUNDLE (an extra trusted CA file) is read by the HTTP client itself.
};

const Settings& settings();

// Re-reads the environment. Tests call it after changing a variable; nothing else does.
void reloadSettings();

}  // namespace tolvar

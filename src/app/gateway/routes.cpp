#include "app/gateway/routes.hpp"

#include <array>

namespace tolvar::gateway {
namespace {

using boost::beast::http::verb;

struct Route {
    verb method;
    std::string_view path;
};

// llama-server answers each of these with and without the "/v1" prefix.
constexpr std::array kPublicRoutes = {
    Route{verb::post, "/v1/chat/completions"},
    Route{verb::post, "/chat/completions"},
    Route{verb::get, "/v1/models"},
    Route{verb::get, "/models"},
    Route{verb::get, "/health"},
    Route{verb::get, "/v1/health"},
};

std::string_view pathOf(std::string_view origin) { return origin.substr(0, origin.find('?')); }

}  // namespace

std::string_view originForm(std::string_view target) {
    if (target.starts_with('/')) return target;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() > scheme.size() && target.substr(0, scheme.size()) == scheme) {
            auto slash = target.find('/', scheme.size());
            return slash == std::string_view::npos ? std::string_view() : target.substr(slash);
        }
    }
    return {};
}

std::optional<std::string_view> publicTarget(verb method, std::string_view origin) {
    if (!origin.starts_with('/')) return std::nullopt;
    const std::string_view path = pathOf(origin);
    // A HEAD is a GET without the body: allowed wherever GET is.
    const verb asked = method == verb::head ? verb::get : method;
    for (const Route& route : kPublicRoutes) {
        if (route.method == asked && route.path == path) return origin;
    }
    return std::nullopt;
}

bool isPublicPath(std::string_view origin) {
    const std::string_view path = pathOf(origin);
    for (const Route& route : kPublicRoutes) {
        if (route.path == path) return true;
    }
    return false;
}

std::optional<std::string_view> chatPageTarget(verb method, std::string_view origin) {
    if (method != verb::get && method != verb::head) return std::nullopt;
    const std::string_view path = pathOf(origin);
    if (path == "/") return origin;
    constexpr std::string_view assets = "/assets/";
    if (!path.starts_with(assets)) return std::nullopt;
    const std::string_view name = path.substr(assets.size());
    if (name.empty() || name.front() == '.') return std::nullopt;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        if (!plain) return std::nullopt;
    }
    return origin;
}

}  // namespace tolvar::gateway

#pragma once
// Recognises the public quick-tunnel URL in a line of the tunnel client's error output:
// "https://", one label of ASCII letters, digits and hyphens, a dot, then the quick-tunnel domain
// with its dots literal. Not anchored; the leftmost match wins; the match ends with the domain.
//
// The label "api" is the quick-tunnel service's own host: the client names it when it cannot
// reach the service ("failed to request quick Tunnel: Post \"https://api.<domain>/tunnel\""),
// and that address is never a tunnel, so it is skipped.
//
// Thread safety: find() is const and may be called from several threads on one pattern.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/regex.hpp>

#include "support/error.hpp"

namespace tolvar::tunnel {

class UrlPattern {
public:
    // Fails only when the expression cannot be built.
    static Result<UrlPattern> compile(const std::string& domain);

    // The first public URL in the line; nothing for a line without one (or one the matcher
    // cannot handle).
    std::optional<std::string> find(std::string_view line) const;

private:
    explicit UrlPattern(boost::regex expr) : expr_(std::move(expr)) {}
    boost::regex expr_;
};

}  // namespace tolvar::tunnel

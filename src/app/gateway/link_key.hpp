#pragma once
// The link's key: a secret made at every start that the phone's link carries, without which the
// gateway forwards nothing. The tunnel's host name is not secret (plain DNS, the TLS handshake's
// SNI, the app's own log); the request's path and headers travel inside TLS, so the key goes
// there: as the first path segment ("/<key>/v1/chat/completions") or as a bearer token for
// OpenAI-compatible clients set up with a base URL and an API key.
//
// The key lives in memory only and is never logged: whatever names it (the deep link, the
// clipboard) is built from current() at the moment it is needed.
//
// Thread safety: every method may be called from any thread; check() runs on the gateway's
// event loops for every request and takes the lock only to copy the key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>  // Beast's string_view needs it
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

namespace tolvar::gateway {

// 128 bits in base64url without padding.
inline constexpr std::size_t kLinkKeyLength = 22;

// What the gateway does with a request, given its key.
struct Verdict {
    enum class Kind {
        refuse,     // 404, the same as for an unknown path; nothing is forwarded
        forward,    // `target` goes upstream; the key is not in it
        preflight,  // a browser's CORS preflight of a public route: 204, nothing forwarded
        page,       // a file of the chat page, `target` its origin form without the key
    };
    Kind kind = Kind::refuse;
    std::string_view target;  // forward, page: origin form, a view into the request's target
    // Whether the request carried the key. A connection that never did is not kept open.
    bool keyed = false;

    // Whether a page of any origin may read what the gateway answers: the public routes and
    // their preflights, whatever the answer (the inference server's, a 502, a 413). A refusal
    // never may: it looks the same whatever was refused.
    bool allowsCors() const { return kind == Kind::forward || kind == Kind::preflight; }
};

class LinkKey {
public:
    LinkKey();  // a fresh key

    // A new key: from this moment the old one opens nothing.
    void rotate();

    struct Current {
        std::string key;
        uint64_t serial = 0;  // counts rotations: a code built for an older serial is stale
    };
    Current current() const;
    uint64_t serial() const;

    // The verdict for a request. Forwarded are the public routes (see routes.hpp) under
    // "/<key>", the prefix removed, and the bare public routes when exactly one Authorization
    // header says "Bearer <key>" (scheme in any letter case). OPTIONS on a public route, with the
    // prefix or bare, is a preflight (a preflight carries no credentials). The chat page's files
    // are served under "/<key>/" only: a browser sends no bearer token, and the page's relative
    // addresses keep the prefix. Everything else is refused alike: a missing key and a wrong one
    // look the same, and keys are compared in constant time.
    Verdict check(boost::beast::http::verb method, std::string_view target,
                  const boost::beast::http::fields& headers) const;

private:
    using Key = std::array<char, kLinkKeyLength>;
    Key snapshot() const;

    mutable std::mutex mu_;  // guards the fields below
    Key key_{};
    uint64_t serial_ = 0;
};

// 128 bits from the system's secure random source in base64url without padding.
std::string makeLinkKey();

}  // namespace tolvar::gateway

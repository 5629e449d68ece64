#include "app/gateway/link_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

#include <boost/beast/core/string.hpp>

#include "app/gateway/routes.hpp"

namespace tolvar::gateway {
namespace {

namespace http = boost::beast::http;
using Key = std::array<char, kLinkKeyLength>;

// Compares every byte whatever the input, so the time taken says nothing about how much of a
// guess was right, nor whether there was a guess at all.
bool sameKey(std::string_view candidate, const Key& key) {
    Key padded{};
    std::copy_n(candidate.begin(), std::min(candidate.size(), padded.size()), padded.begin());
    const bool equal = CRYPTO_memcmp(padded.data(), key.data(), key.size()) == 0;
    return equal && candidate.size() == key.size();
}

// "Bearer <key>" in the one Authorization header there is; two headers are refused rather than
// guessed between.
bool bearerCarries(const http::fields& headers, const Key& key) {
    std::string_view value;
    int count = 0;
    for (auto it = headers.find(http::field::authorization);
         it != headers.end() && it->name() == http::field::authorization; ++it) {
        value = it->value();
        ++count;
    }
    constexpr std::string_view scheme = "bearer";
    const bool schemeMatches = count == 1 && value.size() > scheme.size() &&
                               boost::beast::iequals(value.substr(0, scheme.size()), scheme) &&
                               value[scheme.size()] == ' ';
    std::string_view token = schemeMatches ? value.substr(scheme.size()) : std::string_view();
    while (token.starts_with(' ')) token.remove_prefix(1);
    while (token.ends_with(' ')) token.remove_suffix(1);
    return sameKey(token, key) && schemeMatches;
}

}  // namespace

std::string makeLinkKey() {
    unsigned char raw[16];
    // Without a working random source there is no secret to make: better no app than an open one.
    if (RAND_bytes(raw, sizeof raw) != 1) std::abort();
    unsigned char text[4 * ((sizeof raw + 2) / 3) + 1];
    int n = EVP_EncodeBlock(text, raw, sizeof raw);
    OPENSSL_cleanse(raw, sizeof raw);
    std::string key(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
    OPENSSL_cleanse(text, sizeof text);
    // Standard base64 to base64url, without the padding.
    while (!key.empty() && key.back() == '=') key.pop_back();
    std::replace(key.begin(), key.end(), '+', '-');
    std::replace(key.begin(), key.end(), '/', '_');
    return key;
}

LinkKey::LinkKey() { rotate(); }

void LinkKey::rotate() {
    const std::string fresh = makeLinkKey();
    std::lock_guard lock(mu_);
    std::copy_n(fresh.begin(), key_.size(), key_.begin());
    ++serial_;
}

LinkKey::Current LinkKey::current() const {
    std::lock_guard lock(mu_);
    return {std::string(key_.begin(), key_.end()), serial_};
}

uint64_t LinkKey::serial() const {
    std::lock_guard lock(mu_);
    return serial_;
}

LinkKey::Key LinkKey::snapshot() const {
    std::lock_guard lock(mu_);
    return key_;
}

Verdict LinkKey::check(http::verb method, std::string_view target, const http::fields& headers) const {
    const Key key = snapshot();
    const std::string_view origin = originForm(target);

    // "/<key>/rest": the first segment, up to the next "/" or "?", is the key.
    std::string_view segment;
    if (origin.size() > 1) {
        segment = origin.substr(1);
        // Not find_first_of: libstdc++ runs a memchr over the set for every byte it passes.
        std::size_t end = 0;
        while (end < segment.size() && segment[end] != '/' && segment[end] != '?') ++end;
        segment = segment.substr(0, end);
    }
    // Both forms are always compared: a request without any key costs what one with a wrong
    // key does.
    const bool inPath = sameKey(segment, key);
    const bool inHeader = bearerCarries(headers, key);
    const std::string_view rest = inPath ? origin.substr(1 + segment.size()) : origin;

    const bool keyed = inPath || inHeader;
    if (method == http::verb::options) {
        if (isPublicPath(rest)) return {Verdict::Kind::preflight, {}, keyed};
        return {Verdict::Kind::refuse, {}, keyed};
    }
    if (!keyed) return {};
    if (inPath) {
        if (auto page = chatPageTarget(method, rest)) return {Verdict::Kind::page, *page, true};
    }
    if (auto forwarded = publicTarget(method, rest)) return {Verdict::Kind::forward, *forwarded, true};
    return {Verdict::Kind::refuse, {}, true};
}

}  // namespace tolvar::gateway

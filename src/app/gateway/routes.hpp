#pragma once
// What the public may ask of the inference server through the gateway: the calls an
// OpenAI-compatible chat client makes, and nothing else. The server's other routes (slots, props,
// metrics, tokenizer, adapters, its web UI, ...) show other people's work, the machine's paths or
// change the server, and are answered 404 by the gateway itself.
//
// Thread safety: free functions without shared state.
#include <optional>
#include <ostream>  // Beast's string_view needs it
#include <string_view>

#include <boost/beast/http/verb.hpp>

namespace tolvar::gateway {

// The origin form ("/path?query") of a request target: an origin-form target as it is, an
// absolute-form one ("http://host/path") by its path and query, anything else empty.
std::string_view originForm(std::string_view target);

// `origin` (an origin-form target) when `method` and its path name a public route, or nothing
// when the request is refused. Paths are compared byte for byte: a target that would need
// decoding or normalising ("..", "%2F", "//", other letter case) to match is refused rather than
// interpreted.
std::optional<std::string_view> publicTarget(boost::beast::http::verb method, std::string_view origin);

// Whether some method may ask for the path of `origin` (what a browser's preflight asks about).
bool isPublicPath(std::string_view origin);

// `origin` (an origin-form target, the key's prefix already removed) when `method` and its path
// ask for a file of the chat page: "/" (the page) or "/assets/<name>", by GET or HEAD; nothing
// otherwise. A name is letters, digits, '-', '_' and '.', not first: nothing that would need
// decoding or could climb out of the folder. Whether the file exists is the page's to say
// (chat_page.hpp).
std::optional<std::string_view> chatPageTarget(boost::beast::http::verb method, std::string_view origin);

}  // namespace tolvar::gateway

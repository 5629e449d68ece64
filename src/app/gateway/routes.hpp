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

// The origin-form target ("/path?query") to send upstream when `method` and `target` name a
// public route, or nothing when the request is refused. Paths are compared byte for byte: a
// target that would need decoding or normalising ("..", "%2F", "//", other letter case) to match
// is refused rather than interpreted. An absolute-form target ("http://host/path") counts by its
// path.
std::optional<std::string_view> publicTarget(boost::beast::http::verb method, std::string_view target);

}  // namespace tolvar::gateway

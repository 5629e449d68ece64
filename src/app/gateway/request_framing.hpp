#pragma once
// Where a client's request ends, decided once, here, so that the inference server's parser
// never has to agree with ours: a request whose length could be read two ways is refused.
//
// Thread safety: free functions without shared state.
#include <boost/beast/http.hpp>

namespace tolvar::gateway {

namespace http = boost::beast::http;

// Whether the framing of a parsed request head is one the gateway forwards. The parser already
// refuses a length together with chunking, differing lengths and malformed fields; this refuses
// what it lets through: any transfer coding but a single "chunked" (a list such as
// "chunked, identity" or "gzip, chunked", a coding the parser ignores, a second field), and
// chunking on an HTTP/1.0 request.
bool acceptableFraming(const http::request_header<>& header);

// The parser merges the trailer fields of a chunked body into the header, each one beside a
// header field of the same name when there is one. They are not part of the request's header (a
// client could slip in fields the gateway has already judged the request without), so the header
// as it was read before the body is put back.
void dropTrailers(http::fields& fields, http::fields headerAsRead);

}  // namespace tolvar::gateway

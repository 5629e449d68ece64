#pragma once
// What the gateway changes on its way through: the request it sends upstream, the recorded
// reply of the buffered path, and the reply the client gets.
//
// Thread safety: plain values and free functions; a recorder belongs to one request.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

namespace tolvar::gateway {

namespace http = boost::beast::http;

// Removes the headers that describe one connection rather than the message: the standard
// hop-by-hop set and every header the "Connection" header names.
void removeHopByHopHeaders(http::fields& fields);

// The canonical form of a header name: "content-type" becomes "Content-Type". A name with a
// character that is not allowed in header names stays as it is.
std::string canonicalHeaderName(std::string_view name);

// The request the upstream gets for `in`: same method, target and headers (the client's Host
// kept, or the upstream's when there was none), minus hop-by-hop headers and "Expect" (the body
// is already in hand), "X-Forwarded-For" extended with `clientAddress`, always HTTP/1.1. The body
// is set separately with setUpstreamBody.
http::request<http::string_body> upstreamRequest(const http::request_header<>& in, std::string_view clientAddress,
                                                 uint16_t upstreamPort);

// Gives the upstream request its body, with "Content-Length" set to the byte count (left out
// for a GET or HEAD without a body, as HTTP clients do).
void setUpstreamBody(http::request<http::string_body>& request, std::string body);

// One whole upstream reply collected in memory.
struct ResponseRecorder {
    unsigned code = 0;  // 0 while unset
    http::fields header;
    std::string body;

    http::fields& headerMap() { return header; }
    void writeHeader(unsigned status) { code = status; }
    void write(std::string_view bytes) {
        if (code == 0) code = 200;
        body.append(bytes);
    }
    void write(std::string&& bytes) {
        if (code == 0) code = 200;
        if (body.empty()) {
            body = std::move(bytes);
        } else {
            body.append(bytes);
        }
    }
};

// Answers the client with a recorded reply: every header under its canonical name, in order,
// then the status, then the whole body. `out` is a fresh response.
void copyResponse(http::response<http::string_body>& out, ResponseRecorder&& recorded);

// Sets the framing of a reply to `method`: a body-less status carries no length, a HEAD reply
// keeps the length the upstream declared, anything else the length of the body in hand.
void frameResponse(http::response<http::string_body>& res, http::verb method);

}  // namespace tolvar::gateway

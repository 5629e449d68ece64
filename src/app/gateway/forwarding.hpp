#pragma once
// What the gateway changes on its way through: the request it sends upstream, the whole
// reply of the buffered path, and the reply the client gets.
//
// Thread safety: plain values and free functions; a buffered reply belongs to one request.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

namespace tolvar::gateway {

namespace http = boost::beast::http;

// Removes the headers that describe one connection rather than the message: the standard
// hop-by-hop set and every header the "Connection" header names.
void removeHopByHopHeaders(http::fields& fields);

// The canonical form of a header name: "content-type" becomes "Content-Type". A name with a
// character that is not allowed in header names stays as it is.
std::string canonicalHeaderName(std::string_view name);

// The request the upstream gets for a client's request `in`, kept as the bytes to send: same
// method, `target`, the headers in their order and spelling (the client's Host kept, or the
// upstream's when there was none) minus hop-by-hop headers, "Authorization" (the gateway's key)
// and "Expect" (the body is already in hand), "X-Forwarded-For" extended with `clientAddress` (last), always HTTP/1.1. Written out as
// text once, not as a header object: no allocation per field, one write with the body.
class UpstreamRequest {
public:
    UpstreamRequest(const http::request_header<>& in, std::string_view target, std::string_view clientAddress,
                    uint16_t configuredUpstreamPort);

    // Gives the request its body, with "Content-Length" set to the byte count (left out for a
    // GET or HEAD without a body, as HTTP clients do).
    void setBody(std::string body);

    http::verb method() const { return method_; }
    const std::string& body() const { return body_; }
    // The head (request line and fields, ending in the blank line), then the body.
    std::array<boost::asio::const_buffer, 3> buffers() const {
        return {boost::asio::buffer(fields_), boost::asio::buffer(framing_), boost::asio::buffer(body_)};
    }

private:
    http::verb method_;
    std::string fields_;   // the request line and every field but the framing
    std::string framing_;  // "Content-Length: N" when there is one, and the blank line
    std::string body_;
};

// One whole upstream reply collected in memory.
struct BufferedReply {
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

// Whether a reply of `status` has a body at all: not 1xx, 204 or 304.
bool statusCarriesBody(unsigned status);

// Pieces of a reply's head, written as text: "Name: value" and its line end; the status line for
// a client of HTTP/`version`; the connection's fate where the version does not already imply it
// ("Connection: close" on HTTP/1.1, "Connection: keep-alive" on HTTP/1.0).
void appendField(std::string& head, std::string_view name, std::string_view value);
void appendStatusLine(std::string& head, unsigned version, unsigned status);
void appendConnectionFate(std::string& head, unsigned version, bool keepAlive);

// The head of the client's reply from a buffered one: the status line, every header under its
// canonical name, in order, then the framing for `method` (a body-less status carries no length,
// a HEAD reply keeps the length the upstream declared, anything else the length of the body in
// hand) and the connection's fate. Clears the reply's body when the status carries none.
std::string bufferedReplyHead(BufferedReply& reply, unsigned version, http::verb method, bool keepAlive);

}  // namespace tolvar::gateway

#pragma once
// The answers the gateway gives itself rather than the inference server: 404, a browser's
// preflight, the chat page's files (chat_page.hpp), 502 when the server cannot be reached, and
// the refusals of requests it will not take (400, 413, 431, 503). Every one has its head built by
// ownAnswerHead, so each carries the same framing and the same word on the connection, and a
// browser on another page can read every answer its route lets it read (Verdict::allowsCors).
//
// Thread safety: plain values and free functions.
#include <ostream>  // Beast's string_view needs it
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>

namespace tolvar::gateway {

struct HeaderField {
    std::string_view name;
    std::string_view value;
};

struct OwnAnswer {
    boost::beast::http::status status = boost::beast::http::status::ok;
    std::string_view contentType;         // none when empty
    std::span<const HeaderField> fields;  // after the type, in this order
    std::string_view body;                // must outlive the write
};

// What becomes of the connection once an answer of the gateway's own is out.
enum class AfterAnswer {
    keep,   // the next request may follow (when the client asked for that and no shutdown runs)
    close,  // none of the body was read: close at once; a client still sending may see a reset
    drain,  // the framing is broken: what the client still sends is discarded for a moment, so
            // that it can read the answer, then the connection closes
};

// 404, the same JSON error for every route the gateway does not serve.
OwnAnswer notFoundAnswer();
// 204 for a browser's CORS preflight of a public route: the methods and headers it may use.
// Its origin comes with the route's CORS (ownAnswerHead's `cors`), which a preflight always has.
OwnAnswer preflightAnswer();
// The status alone, no body: 400, 413, 431, 502, 503.
OwnAnswer statusAnswer(boost::beast::http::status status);

// The head of `answer` for a client of HTTP/`version`: the status line, the type and fields,
// "Access-Control-Allow-Origin: *" when `cors`, the body's length (for HEAD as well, whose reply
// then carries no body; no length on a status without a body), then the connection's fate.
std::string ownAnswerHead(const OwnAnswer& answer, unsigned version, bool cors, bool keepAlive);

}  // namespace tolvar::gateway

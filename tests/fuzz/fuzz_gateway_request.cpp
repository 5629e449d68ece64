// Bytes a client sends the gateway, read as it reads them (header, framing check, body, route
// check, re-written upstream request), request after request as on one kept-alive connection.
// Invariant: each request that goes upstream is exactly one well-formed HTTP/1.1 request (strict
// CRLF lines, token names, no control bytes in values, no transfer coding, one Content-Length
// matching its body) that Beast reads back as one whole message using every byte, with the
// client's method, the route's target and exactly the body the client's framing gave; a request
// whose framing is refused sends nothing, and nothing after it on the connection is read.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/gateway/classify.hpp"
#include "app/gateway/forwarding.hpp"
#include "app/gateway/guarded_parser.hpp"
#include "app/gateway/proxy_server.hpp"
#include "app/gateway/request_framing.hpp"
#include "app/gateway/routes.hpp"
#include "fuzz_check.hpp"

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;

bool isToken(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A reader that knows nothing of Beast: what a strict upstream parser would take.
void checkStrictHead(std::string_view head, std::size_t bodySize) {
    FUZZ_CHECK(head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n");
    for (std::size_t i = 0; i < head.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(head[i]);
        if (c == '\r') FUZZ_CHECK(i + 1 < head.size() && head[i + 1] == '\n');
        if (c == '\n') FUZZ_CHECK(i > 0 && head[i - 1] == '\r');
        FUZZ_CHECK(c == '\r' || c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7f));
    }
    std::string_view rest = head.substr(0, head.size() - 2);
    auto lineEnd = rest.find("\r\n");
    std::string_view line = rest.substr(0, lineEnd);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    FUZZ_CHECK(sp1 != std::string_view::npos && sp1 != sp2 && line.substr(sp2 + 1) == "HTTP/1.1");
    FUZZ_CHECK(line.substr(sp1 + 1, sp2 - sp1 - 1).find(' ') == std::string_view::npos);
    rest.remove_prefix(lineEnd + 2);
    int lengths = 0;
    while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view field = rest.substr(0, e);
        rest.remove_prefix(e + 2);
        auto colon = field.find(':');
        FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
        for (char c : field.substr(0, colon)) FUZZ_CHECK(isToken(c));
        FUZZ_CHECK(!boost::beast::iequals(field.substr(0, colon), "transfer-encoding"));
        if (boost::beast::iequals(field.substr(0, colon), "content-length")) {
            ++lengths;
            FUZZ_CHECK(field.substr(colon + 1) == " " + std::to_string(bodySize));
        }
    }
    FUZZ_CHECK(lengths == 1 || (lengths == 0 && bodySize == 0));
}

void checkUpstream(const tolvar::gateway::UpstreamRequest& upstream, http::verb method, std::string_view target,
                   const std::string& body) {
    std::string bytes;
    for (auto b : upstream.buffers()) bytes.append(static_cast<const char*>(b.data()), b.size());
    FUZZ_CHECK(bytes.size() >= body.size() && bytes.substr(bytes.size() - body.size()) == body);
    checkStrictHead(std::string_view(bytes).substr(0, bytes.size() - body.size()), body.size());

    http::request_parser<http::string_body> again;
    again.eager(true);
    again.body_limit(bytes.size());
    again.header_limit(static_cast<std::uint32_t>(bytes.size() + 1));
    error_code ec;
    std::size_t used = again.put(boost::asio::buffer(bytes), ec);
    FUZZ_CHECK(!ec && again.is_done() && used == bytes.size());
    FUZZ_CHECK(again.get().method() == method && again.get().target() == target && again.get().body() == body);
    FUZZ_CHECK(again.get().version() == 11 && !again.chunked());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvar::gateway;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    constexpr std::uint64_t kBodyLimit = 64 * 1024;
    // The product's header limit: with inputs past it, fields at and past what the parser can
    // store reach the reading of the header and of a chunked body's trailers.
    const auto headerLimit = static_cast<std::uint32_t>(ProxyLimits{}.maxHeaderBytes);

    for (int n = 0; n < 8 && !in.empty(); ++n) {
        GuardedRequestParser<http::empty_body> head;
        head.header_limit(headerLimit);
        head.body_limit(kBodyLimit);
        error_code ec;
        std::size_t used = head.put(boost::asio::buffer(in.data(), in.size()), ec);
        if (ec) return 0;  // an incomplete head waits, a bad one is refused: nothing forwarded
        in.remove_prefix(used);
        if (!acceptableFraming(head.get())) return 0;
        http::fields before = head.get();

        GuardedRequestParser<http::string_body> parser(std::move(head));
        parser.body_limit(kBodyLimit);
        parser.eager(true);
        while (!parser.is_done()) {
            used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
            in.remove_prefix(used);
            if (ec || used == 0) return 0;  // broken framing, or the client went away mid-body
        }
        const bool chunked = parser.chunked();
        auto request = parser.release();
        if (chunked) dropTrailers(request.base(), before);
        // The header judged is the header read: trailers add nothing to it.
        FUZZ_CHECK(std::equal(before.begin(), before.end(), request.base().begin(), request.base().end(),
                         [](const auto& a, const auto& b) { return a.name_string() == b.name_string() && a.value() == b.value(); }));
        const std::string body = request.body();
        // The route as the gateway without a key judges it (the key check has a target of its own).
        auto target = publicTarget(request.method(), originForm(request.target()));
        if (!target) continue;  // answered 404 by the gateway itself
        FUZZ_CHECK(!target->empty() && target->front() == '/');

        UpstreamRequest upstream(request.base(), *target, "203.0.113.7", 8081);
        upstream.setBody(std::move(request.body()));
        (void)isStreamRequest(upstream.body());
        checkUpstream(upstream, request.method(), *target, body);
        if (!request.keep_alive()) return 0;
    }
    return 0;
}

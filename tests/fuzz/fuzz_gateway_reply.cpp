// Bytes the inference server answers with, read as the gateway reads a buffered reply (header,
// whole body, overflow classification and counts), then the head the client gets for it, and
// the header copy of the stream path.
// Invariant: the client's reply is one whole, well-formed HTTP response that Beast reads back
// using every byte, with the server's status and exactly the body the server sent (none for a
// status that carries none or a HEAD); no hop-by-hop header survives either path; canonical
// header names name the same header; the overflow counts are only read from an overflow-shaped
// error object (both counts present).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/gateway/classify.hpp"
#include "app/gateway/forwarding.hpp"
#include "app/gateway/guarded_parser.hpp"
#include "fuzz_check.hpp"

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;

bool hasHopByHop(const http::fields& fields) {
    for (auto f : {http::field::connection, http::field::transfer_encoding, http::field::upgrade, http::field::te,
                   http::field::keep_alive, http::field::trailer, http::field::proxy_connection}) {
        if (fields.find(f) != fields.end()) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvar::gateway;
    if (size < 1) return 0;
    // The first byte picks the client's method, version and whether it keeps the connection.
    const uint8_t knobs = data[0];
    const http::verb method = (knobs & 1) ? http::verb::head : ((knobs & 2) ? http::verb::get : http::verb::post);
    const unsigned version = (knobs & 4) ? 10 : 11;
    const bool keepAlive = knobs & 8;
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

    GuardedResponseParser<http::empty_body> head;
    if (method == http::verb::head) head.skip(true);
    error_code ec;
    std::size_t used = head.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (ec || head.get().result_int() < 100) return 0;  // 502
    in.remove_prefix(used);

    // The stream path copies the header as it is, under canonical names.
    {
        http::response_header<> copy;
        for (auto& field : head.get()) {
            const std::string name = canonicalHeaderName(field.name_string());
            FUZZ_CHECK(boost::beast::iequals(name, field.name_string()));
            copy.insert(field.name(), name, field.value());
        }
        removeHopByHopHeaders(copy);
        FUZZ_CHECK(!hasHopByHop(copy));
    }

    GuardedResponseParser<http::string_body> parser(std::move(head));
    parser.body_limit(1 << 20);
    parser.eager(true);
    while (!parser.is_done()) {
        used = in.empty() ? 0 : parser.put(boost::asio::buffer(in.data(), in.size()), ec);
        in.remove_prefix(used);
        if (ec && ec != http::error::need_more) return 0;  // 502
        if (used == 0 || ec == http::error::need_more) {
            // The server closed: a body that runs to the end of the connection ends here.
            parser.put_eof(ec);
            if (ec) return 0;  // 502
            break;
        }
    }
    auto& reply = parser.get();
    BufferedReply recorded;
    recorded.writeHeader(reply.result_int());
    recorded.headerMap() = std::move(static_cast<http::fields&>(reply));
    removeHopByHopHeaders(recorded.headerMap());
    FUZZ_CHECK(!hasHopByHop(recorded.headerMap()));
    recorded.write(std::move(reply.body()));

    const bool overflow = isOverflowReply(recorded.code, recorded.body);
    if (recorded.code != 400 && recorded.code != 500) FUZZ_CHECK(!overflow);
    if (auto counts = overflowCounts(recorded.body)) {
        FUZZ_CHECK(recorded.body.find("n_prompt_tokens") != std::string::npos);
        FUZZ_CHECK(recorded.body.find("n_ctx") != std::string::npos);
    }

    const unsigned status = recorded.code;
    const std::string body = recorded.body;
    const std::string out = bufferedReplyHead(recorded, version, method, keepAlive) + recorded.body;

    const bool bodyless = status / 100 == 1 || status == 204 || status == 304;
    http::response_parser<http::string_body> again;
    again.eager(true);
    again.body_limit(out.size());
    again.header_limit(static_cast<std::uint32_t>(out.size() + 1));
    if (method == http::verb::head || bodyless) again.skip(true);
    used = again.put(boost::asio::buffer(out), ec);
    if (!ec && !again.is_done() && version == 10 && !keepAlive) again.put_eof(ec);
    FUZZ_CHECK(!ec && again.is_done() && used == out.size());
    FUZZ_CHECK(again.get().result_int() == status);
    FUZZ_CHECK(again.get().body() == ((method == http::verb::head || bodyless) ? std::string() : body));
    FUZZ_CHECK(again.get().keep_alive() == keepAlive || version == 10);
    return 0;
}

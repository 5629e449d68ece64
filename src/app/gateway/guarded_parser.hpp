#pragma once
// Beast's HTTP parser with every field checked before it is stored.
//
// Beast keeps a field's name and value lengths in 16 bits and throws std::length_error when one
// is longer. The throw happens inside a read's completion handler, outside any coroutine, so it
// would leave the event loop's run() and end the app -- whoever sent the field, with or without
// the link's key. A header limit below 64 KiB keeps a request header clear of that, but a chunked
// body's trailers and the inference server's replies are parsed past it. Here a field too long to
// store is a parse error instead, as is a header with more fields than any client sends.
//
// Thread safety: as Beast's parser, one thread at a time.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include <boost/beast/http.hpp>

namespace tolvar::gateway {

namespace http = boost::beast::http;

// The longest name and value Beast can store: 16 bits, less the two bytes it keeps beside each.
inline constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;
// Fields of one message, its trailers included. A chat client sends a dozen or two, the tunnel
// client adds as many again; each stored field costs an allocation, so the count is bounded too.
inline constexpr std::size_t kMaxFields = 256;

template <bool isRequest, class Body>
class GuardedParser : public http::parser<isRequest, Body> {
    using Base = http::parser<isRequest, Body>;

public:
    GuardedParser() = default;
    // Takes over a parser that has read the header (a body type chosen once the header is in).
    template <class OtherBody>
    explicit GuardedParser(GuardedParser<isRequest, OtherBody>&& other)
        : Base(std::move(static_cast<http::parser<isRequest, OtherBody>&>(other))), fields_(other.fields()) {}

    std::size_t fields() const { return fields_; }

private:
    // A name too long is a malformed field (400); a value too long, or one field too many, is a
    // header too large (431).
    void on_field_impl(http::field name, boost::beast::string_view nameString, boost::beast::string_view value,
                       boost::beast::error_code& ec) override {
        if (nameString.size() > kMaxFieldBytes) {
            ec = http::error::bad_field;
            return;
        }
        if (value.size() > kMaxFieldBytes || ++fields_ > kMaxFields) {
            ec = http::error::header_limit;
            return;
        }
        this->get().insert(name, nameString, value);
    }

    std::size_t fields_ = 0;
};

template <class Body>
using GuardedRequestParser = GuardedParser<true, Body>;
template <class Body>
using GuardedResponseParser = GuardedParser<false, Body>;

}  // namespace tolvar::gateway

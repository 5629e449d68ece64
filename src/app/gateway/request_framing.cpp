#include "app/gateway/request_framing.hpp"

namespace tolvar::gateway {

bool acceptableFraming(const http::request_header<>& header) {
    auto it = header.find(http::field::transfer_encoding);
    if (it == header.end()) return true;
    if (header.version() < 11) return false;
    std::string_view value = it->value();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!boost::beast::iequals(value, "chunked")) return false;
    return header.count(http::field::transfer_encoding) == 1;
}

void dropTrailers(http::fields& fields, http::fields headerAsRead) { fields = std::move(headerAsRead); }

}  // namespace tolvar::gateway

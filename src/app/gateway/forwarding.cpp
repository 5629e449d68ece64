#include "app/gateway/forwarding.hpp"

#include <array>
#include <vector>

namespace tolvar::gateway {
namespace {

constexpr std::array<http::field, 9> kHopByHop = {
    http::field::connection, http::field::proxy_connection,    http::field::keep_alive,
    http::field::proxy_authenticate, http::field::proxy_authorization, http::field::te,
    http::field::trailer,    http::field::transfer_encoding,   http::field::upgrade};

bool isTokenChar(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        auto item = trim(list.substr(0, comma));
        if (boost::beast::iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool hasBody(unsigned status) { return !(status / 100 == 1 || status == 204 || status == 304); }

}  // namespace

void removeHopByHopHeaders(http::fields& fields) {
    std::vector<std::string> named;
    for (auto it = fields.find(http::field::connection); it != fields.end() && it->name() == http::field::connection;
         ++it) {
        std::string_view list = it->value();
        while (!list.empty()) {
            auto comma = list.find(',');
            auto item = trim(list.substr(0, comma));
            if (!item.empty()) named.emplace_back(item);
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    for (auto& name : named) fields.erase(name);
    for (auto name : kHopByHop) fields.erase(name);
}

std::string canonicalHeaderName(std::string_view name) {
    std::string out(name);
    for (char c : out) {
        if (!isTokenChar(static_cast<unsigned char>(c))) return out;
    }
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

http::request<http::string_body> upstreamRequest(const http::request_header<>& in, std::string_view clientAddress,
                                                 uint16_t upstreamPort) {
    http::request<http::string_body> out;
    out.method(in.method());
    if (in.method() == http::verb::unknown) out.method_string(in.method_string());
    out.target(in.target());
    out.version(11);
    bool trailers = false;
    for (auto it = in.find(http::field::te); it != in.end() && it->name() == http::field::te; ++it) {
        trailers = trailers || hasToken(it->value(), "trailers");
    }
    for (auto& field : in) {
        // Framing is ours to set; the body is already read, so nothing waits for a 100 Continue.
        if (field.name() == http::field::content_length || field.name() == http::field::expect) continue;
        out.insert(field.name(), field.name_string(), field.value());
    }
    removeHopByHopHeaders(out.base());
    if (trailers) out.set(http::field::te, "trailers");
    if (out.find(http::field::host) == out.end()) out.set(http::field::host, "127.0.0.1:" + std::to_string(upstreamPort));
    if (!clientAddress.empty()) {
        std::string forwarded;
        for (auto it = out.find("X-Forwarded-For"); it != out.end() && boost::beast::iequals(it->name_string(), "X-Forwarded-For"); ++it) {
            if (!forwarded.empty()) forwarded += ", ";
            forwarded += it->value();
        }
        if (!forwarded.empty()) forwarded += ", ";
        forwarded += clientAddress;
        out.set("X-Forwarded-For", forwarded);
    }
    return out;
}

void setUpstreamBody(http::request<http::string_body>& request, std::string body) {
    request.body() = std::move(body);
    bool bodyless = request.method() == http::verb::get || request.method() == http::verb::head;
    if (request.body().empty() && bodyless) {
        request.erase(http::field::content_length);
    } else {
        request.content_length(request.body().size());
    }
}

void copyResponse(http::response<http::string_body>& out, ResponseRecorder&& recorded) {
    for (auto& field : recorded.header) out.insert(field.name(), canonicalHeaderName(field.name_string()), field.value());
    out.result(recorded.code);
    out.body() = std::move(recorded.body);
}

void frameResponse(http::response<http::string_body>& res, http::verb method) {
    res.erase(http::field::transfer_encoding);
    if (!hasBody(res.result_int())) {
        res.erase(http::field::content_length);
        res.body().clear();
    } else if (method != http::verb::head) {
        res.content_length(res.body().size());
    }
}

}  // namespace tolvar::gateway

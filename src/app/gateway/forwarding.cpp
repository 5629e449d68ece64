#include "app/gateway/forwarding.hpp"

#include <algorithm>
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

// The names listed by the message's "Connection" headers: they describe this hop only.
std::vector<std::string_view> connectionNamed(const http::fields& fields) {
    std::vector<std::string_view> named;
    for (auto it = fields.find(http::field::connection); it != fields.end() && it->name() == http::field::connection;
         ++it) {
        std::string_view list = it->value();
        while (!list.empty()) {
            auto comma = list.find(',');
            auto item = trim(list.substr(0, comma));
            if (!item.empty()) named.push_back(item);
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return named;
}

// Appends `name` in canonical form: "content-type" as "Content-Type". A name with a character
// that is not allowed in header names goes as it is.
void appendCanonical(std::string& out, std::string_view name) {
    if (!std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
        out.append(name);
        return;
    }
    bool upper = true;
    for (char c : name) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.push_back(c);
        upper = c == '-';
    }
}

bool isHopByHop(const http::fields::value_type& field, const std::vector<std::string_view>& named) {
    if (std::find(kHopByHop.begin(), kHopByHop.end(), field.name()) != kHopByHop.end()) return true;
    return std::any_of(named.begin(), named.end(),
                       [&](std::string_view n) { return boost::beast::iequals(n, field.name_string()); });
}

bool isForwardedFor(const http::fields::value_type& field) {
    return boost::beast::iequals(field.name_string(), "X-Forwarded-For");
}

}  // namespace

bool statusCarriesBody(unsigned status) { return !(status / 100 == 1 || status == 204 || status == 304); }

void appendField(std::string& head, std::string_view name, std::string_view value) {
    head.append(name).append(": ").append(value).append("\r\n");
}

void appendStatusLine(std::string& head, unsigned version, unsigned status) {
    head.append("HTTP/").append(std::to_string(version / 10)).append(".").append(std::to_string(version % 10));
    head.append(" ").append(std::to_string(status)).append(" ");
    head.append(http::obsolete_reason(static_cast<http::status>(status))).append("\r\n");
}

void appendConnectionFate(std::string& head, unsigned version, bool keepAlive) {
    if (version >= 11 && !keepAlive) appendField(head, "Connection", "close");
    if (version < 11 && keepAlive) appendField(head, "Connection", "keep-alive");
}

void removeHopByHopHeaders(http::fields& fields) {
    // Copies: erasing a named field may erase the Connection header the names point into.
    std::vector<std::string> named;
    for (auto name : connectionNamed(fields)) named.emplace_back(name);
    for (auto& name : named) fields.erase(name);
    for (auto name : kHopByHop) fields.erase(name);
}

std::string canonicalHeaderName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    appendCanonical(out, name);
    return out;
}

UpstreamRequest::UpstreamRequest(const http::request_header<>& in, std::string_view target,
                                 std::string_view clientAddress, uint16_t configuredUpstreamPort)
    : method_(in.method()) {
    fields_.reserve(512);
    fields_.append(in.method_string()).append(" ").append(target).append(" HTTP/1.1\r\n");
    const auto named = connectionNamed(in);
    bool trailers = false;
    for (auto it = in.find(http::field::te); it != in.end() && it->name() == http::field::te; ++it) {
        trailers = trailers || hasToken(it->value(), "trailers");
    }
    bool host = false;
    std::string forwarded;
    for (const auto& field : in) {
        // Framing is ours to set; the body is already read, so nothing waits for a 100 Continue.
        if (field.name() == http::field::content_length || field.name() == http::field::expect) continue;
        // The key of the gateway's door is for the gateway alone.
        if (field.name() == http::field::authorization) continue;
        if (isHopByHop(field, named)) continue;
        if (!clientAddress.empty() && isForwardedFor(field)) {
            if (!forwarded.empty()) forwarded += ", ";
            forwarded += field.value();
            continue;
        }
        host = host || field.name() == http::field::host;
        appendField(fields_, field.name_string(), field.value());
    }
    if (trailers) appendField(fields_, "TE", "trailers");
    if (!host) appendField(fields_, "Host", "127.0.0.1:" + std::to_string(configuredUpstreamPort));
    if (!clientAddress.empty()) {
        if (!forwarded.empty()) forwarded += ", ";
        forwarded += clientAddress;
        appendField(fields_, "X-Forwarded-For", forwarded);
    }
    setBody({});
}

void UpstreamRequest::setBody(std::string body) {
    body_ = std::move(body);
    framing_.clear();
    const bool bodyless = method_ == http::verb::get || method_ == http::verb::head;
    if (!body_.empty() || !bodyless) appendField(framing_, "Content-Length", std::to_string(body_.size()));
    framing_.append("\r\n");
}

std::string bufferedReplyHead(BufferedReply& reply, unsigned version, http::verb method, bool keepAlive) {
    const unsigned status = reply.code;
    const bool body = statusCarriesBody(status);
    std::string head;
    head.reserve(512);
    appendStatusLine(head, version, status);
    for (const auto& field : reply.header) {
        if (field.name() == http::field::transfer_encoding) continue;
        // A HEAD reply keeps the length the upstream declared; every other one gets ours.
        if (field.name() == http::field::content_length && (!body || method != http::verb::head)) continue;
        appendCanonical(head, field.name_string());
        head.append(": ").append(field.value()).append("\r\n");
    }
    if (!body) {
        reply.body.clear();
    } else if (method != http::verb::head) {
        appendField(head, "Content-Length", std::to_string(reply.body.size()));
    }
    appendConnectionFate(head, version, keepAlive);
    head.append("\r\n");
    return head;
}

}  // namespace tolvar::gateway

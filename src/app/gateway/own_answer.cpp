#include "app/gateway/own_answer.hpp"

#include <array>

#include "app/gateway/forwarding.hpp"

namespace tolvar::gateway {

OwnAnswer notFoundAnswer() {
    return {http::status::not_found, "application/json; charset=utf-8", {},
            R"({"error":{"code":404,"message":"Not Found","type":"not_found_error"}})"};
}

OwnAnswer preflightAnswer() {
    static constexpr std::array<HeaderField, 3> kFields{{
        {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
        {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
        {"Access-Control-Max-Age", "86400"},
    }};
    return {http::status::no_content, {}, kFields, {}};
}

OwnAnswer statusAnswer(http::status status) { return {status, {}, {}, {}}; }

std::string ownAnswerHead(const OwnAnswer& answer, unsigned version, bool cors, bool keepAlive) {
    const auto status = static_cast<unsigned>(answer.status);
    std::string head;
    head.reserve(512);
    appendStatusLine(head, version, status);
    if (!answer.contentType.empty()) appendField(head, "Content-Type", answer.contentType);
    for (const HeaderField& field : answer.fields) appendField(head, field.name, field.value);
    // The key, not the page's origin, is what lets a client in.
    if (cors) appendField(head, "Access-Control-Allow-Origin", "*");
    if (statusCarriesBody(status)) appendField(head, "Content-Length", std::to_string(answer.body.size()));
    appendConnectionFate(head, version, keepAlive);
    head.append("\r\n");
    return head;
}

}  // namespace tolvar::gateway

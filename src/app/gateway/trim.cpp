#include "app/app.hpp"
#include "app/gateway/trim.hpp"

namespace tolvar {

std::pair<std::string, bool> App::trimMessagesPayload(const std::string& body) {
    // The host is measured on every call: memory may have changed since the server started.
    return gateway::trimMessages(body, gateway::contentBudget(chooseCtxSize()));
}

}  // namespace tolvar

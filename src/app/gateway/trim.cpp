// Placeholder until conversation trimming lands.
#include "app/app.hpp"

namespace tolvar {

std::pair<std::string, bool> App::trimMessagesPayload(const std::string&) { return {"", false}; }

}  // namespace tolvar

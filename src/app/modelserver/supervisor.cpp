// Placeholder until the server supervisor lands.
#include "app/app.hpp"

namespace tolvar {

void App::startLlamaServer() {}
void App::stopLlamaServer() {
    std::lock_guard lock(mu);
    llamaStatus = llama::Stopped;
}

}  // namespace tolvar

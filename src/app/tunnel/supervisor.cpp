// Placeholder until the tunnel supervisor lands.
#include "app/app.hpp"

namespace tolvar {

void App::startTunnel() {}
void App::stopTunnel() {
    std::lock_guard lock(mu);
    status = status::Stopped;
}

}  // namespace tolvar

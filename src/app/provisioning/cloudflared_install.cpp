// Placeholder until the tunnel client installer lands: start the tunnel with what is there.
#include "app/app.hpp"

namespace tolvar {

void App::ensureCloudflaredAndStart() { startTunnel(); }
Status App::downloadCloudflared() { return {}; }
Status App::extractTarGz(const std::string&, const std::string&, const std::string&) { return {}; }

}  // namespace tolvar

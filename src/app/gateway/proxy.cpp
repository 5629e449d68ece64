// Placeholder until the gateway lands.
#include "app/app.hpp"

namespace tolvar {

Status App::startProxy() { return {}; }
void App::stopProxy() {}

}  // namespace tolvar

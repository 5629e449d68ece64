// Placeholder until the dropped-model swap lands.
#include "app/app.hpp"

namespace tolvar {

void App::handleFileDrop(int, int, std::vector<std::string>) {}
void App::loadDroppedModel(const std::string&) {}

}  // namespace tolvar

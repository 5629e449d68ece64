// Placeholder until the inference runtime installer lands.
#include "app/app.hpp"

namespace tolvar {

Status App::downloadLlamaServer() { return {}; }
Status App::extractLlamaTarGz(const std::string&, const std::string&) { return {}; }
void App::createLibrarySymlinks(const std::string&) {}

}  // namespace tolvar

// Placeholder until the download engine lands.
#include "app/app.hpp"

namespace tolvar {

Status App::downloadFileWithProgress(const std::string&, const std::string&) { return {}; }
void App::cancelDownload() {}
Status App::downloadWithProgress(http::Body&, int, int64_t) { return {}; }

}  // namespace tolvar

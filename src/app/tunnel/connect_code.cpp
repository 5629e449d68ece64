// Placeholder until the connect code lands.
#include "app/app.hpp"

namespace tolvar {

void App::warmupTunnel(const std::string&) {}
Result<std::string> App::generateQRCode(const std::string&) { return fail("not built yet"); }

}  // namespace tolvar

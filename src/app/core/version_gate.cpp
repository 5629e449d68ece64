// Placeholder until the version gate lands: start-up always continues.
#include "app/app.hpp"

namespace tolvar {

Result<int64_t> App::fetchMinRequiredVersion() { return fail("version gate not built yet"); }
bool App::runVersionGate() { return false; }

}  // namespace tolvar

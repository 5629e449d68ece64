// Placeholder until the model warm-up lands.
#include "app/app.hpp"

namespace tolvar {

void App::warmupModel(int64_t) {}

}  // namespace tolvar

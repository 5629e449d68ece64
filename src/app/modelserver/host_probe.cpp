// Placeholder until host probing lands.
#include "app/app.hpp"

namespace tolvar {

RamInfo App::getDarwinRAMInfo() { return {}; }
bool App::hasMetalGPU() { return true; }
bool App::hasNvidiaGPU() { return false; }
int App::chooseCtxSize() { return 2048; }

}  // namespace tolvar

#pragma once
// The window the program asks the shell for.
#include "shell/window_settings.hpp"

namespace tolvar::shell {

// Title, fixed size, colours, macOS flags, drops, bound object and the record's two hooks.
WindowSettings appWindowSettings(App* app);

}  // namespace tolvar::shell

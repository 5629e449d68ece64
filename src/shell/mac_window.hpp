#pragma once
// macOS only: the title bar and transparency flags of the window settings.
#include <QWidget>

#include "shell/window_settings.hpp"

namespace tolvar::shell {

// Call once before the window is first shown.
void applyMacWindowStyle(QWidget* window, const WindowSettings& settings);

}  // namespace tolvar::shell

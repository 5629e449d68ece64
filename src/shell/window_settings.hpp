#pragma once
// What the program entry asks of the desktop shell: the window, the object whose queries the page
// may call, the two hooks and where the page's files live.
#include <functional>
#include <string>

#include "app/shell_context.hpp"

namespace tolvar {
class App;
}

namespace tolvar::shell {

struct Rgba {
    int r = 0, g = 0, b = 0, a = 255;  // each 0..255
};

// Only honoured on macOS; other platforms draw an ordinary decorated window.
struct MacWindowOptions {
    bool titlebarTransparent = false;
    bool hideTitle = false;
    bool hideTitleBar = false;
    bool fullSizeContent = false;
    bool useToolbar = false;
    bool hideToolbarSeparator = false;
    bool webviewTransparent = false;
    bool windowTranslucent = false;
};

struct WindowSettings {
    std::string title;
    int width = 800;
    int height = 600;
    bool disableResize = false;
    Rgba background;
    MacWindowOptions mac;

    // Dropped files go to the handler registered through the context, never to the web view.
    // A drop counts only on an element whose computed `dropTargetProperty` equals
    // `dropTargetValue`; while a drag hovers such an element it carries `dropActiveClass`.
    bool fileDrops = true;
    std::string dropTargetProperty = "--drop-target";
    std::string dropTargetValue = "drop";
    std::string dropActiveClass = "drop-target-active";

    // The page's root element carries this attribute with the window's activity: "active",
    // "inactive" or "hidden" (the page holds its animations away from "active").
    std::string windowStateAttribute = "data-window";

    // Top strip (CSS px) that moves the window when pressed; 0 turns it off.
    int dragStripHeight = 32;

    // Qt resource folder holding index.html and assets/ (e.g. ":/tolvar-page").
    std::string pageRoot = ":/tolvar-page";

    App* bound = nullptr;                          // its page queries become callable from the page
    std::function<void(const std::string&)> log;   // the app's log, for the shell's own lines (GUI thread)
    std::function<void(ShellContext*)> onStartup;  // runs once on a worker thread at start
    std::function<void(ShellContext*)> onShutdown; // runs once on the GUI thread at quit
};

}  // namespace tolvar::shell

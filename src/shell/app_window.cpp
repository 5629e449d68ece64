#include "shell/app_window.hpp"

#include "app/orchestration/app.hpp"

namespace tolvar::shell {

WindowSettings appWindowSettings(App* app) {
    WindowSettings s;
    s.title = "Tolvar";
    s.width = 420;
    s.height = 870;
    s.disableResize = true;
    s.background = {15, 15, 20, 1};
    s.mac.titlebarTransparent = true;
    s.mac.hideTitle = true;
    s.mac.hideTitleBar = false;
    s.mac.fullSizeContent = true;
    s.mac.useToolbar = true;
    s.mac.hideToolbarSeparator = true;
    s.mac.webviewTransparent = true;
    s.mac.windowTranslucent = true;
    s.fileDrops = true;
    s.pageRoot = ":/tolvar-page";
    s.bound = app;
    s.log = [app](const std::string& line) { app->board.addLog(line); };
    s.onStartup = [app](ShellContext* ctx) { app->startup(ctx); };
    s.onShutdown = [app](ShellContext* ctx) { app->shutdown(ctx); };
    return s;
}

}  // namespace tolvar::shell

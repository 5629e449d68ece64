// The native NSWindow behind the Qt window: transparent title bar over full-size content, a
// toolbar without separator, and a translucent background.
#import <AppKit/AppKit.h>

#include "shell/mac_window.hpp"

namespace tolvar::shell {

void applyMacWindowStyle(QWidget* window, const WindowSettings& settings) {
    const MacWindowOptions& mac = settings.mac;
    if (mac.windowTranslucent) window->setAttribute(Qt::WA_TranslucentBackground);
    NSView* view = reinterpret_cast<NSView*>(window->winId());  // creates the native window
    NSWindow* ns = [view window];
    if (ns == nil) return;

    if (mac.fullSizeContent) ns.styleMask |= NSWindowStyleMaskFullSizeContentView;
    if (mac.hideTitleBar) ns.styleMask &= ~NSWindowStyleMaskTitled;
    ns.titlebarAppearsTransparent = mac.titlebarTransparent ? YES : NO;
    if (mac.hideTitle) ns.titleVisibility = NSWindowTitleHidden;
    if (mac.useToolbar) {
        NSToolbar* toolbar = [[NSToolbar alloc] initWithIdentifier:@"tolvar.toolbar"];
        toolbar.showsBaselineSeparator = mac.hideToolbarSeparator ? NO : YES;
        ns.toolbar = toolbar;
        if (@available(macOS 11.0, *)) {
            if (mac.hideToolbarSeparator) ns.titlebarSeparatorStyle = NSTitlebarSeparatorStyleNone;
        }
    }
    if (mac.windowTranslucent) {
        const Rgba bg = settings.background;
        ns.opaque = NO;
        ns.backgroundColor = [NSColor colorWithSRGBRed:bg.r / 255.0
                                                 green:bg.g / 255.0
                                                  blue:bg.b / 255.0
                                                 alpha:bg.a / 255.0];
    }
}

}  // namespace tolvar::shell

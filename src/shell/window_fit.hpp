#pragma once
// How high a fixed-size window can be on the screen it is on.
namespace tolvar::shell {

// The content height for a window that asks for `wanted` on a screen whose free area (without
// the menu bar, the Dock or panels) is `available` high, when the window's frame adds
// `frameExtra` (title bar and borders; 0 where the content runs under the title bar). The
// wanted height where it fits, else all the free area; `wanted` when the screen is not known
// (`available` <= 0). Never below 1. Thread-safe (pure).
int fittedHeight(int wanted, int available, int frameExtra);

}  // namespace tolvar::shell

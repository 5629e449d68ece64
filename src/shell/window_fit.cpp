#include "shell/window_fit.hpp"

#include <algorithm>

namespace tolvar::shell {

int fittedHeight(int wanted, int available, int frameExtra) {
    if (available <= 0) return wanted;
    return std::max(1, std::min(wanted, available - std::max(0, frameExtra)));
}

}  // namespace tolvar::shell

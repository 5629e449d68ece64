#include "app/modelserver/launch_plan.hpp"

#include <sys/stat.h>

#include <filesystem>

namespace tolvar::modelserver {

LaunchPlan planLaunch(int ctxFromMemory, uint64_t modelBytes) {
    bool large = modelBytes >= kLargeModelBytes;
    LaunchPlan plan;
    plan.ctxSize = large && ctxFromMemory > kLargeModelCtxCap ? kLargeModelCtxCap : ctxFromMemory;
    return plan;
}

std::vector<std::string> serverArgs(const std::string& modelPath, int64_t port, const LaunchPlan& plan) {
    return {"-m",         modelPath,
            "--host",     "127.0.0.1",
            "--port",     std::to_string(port),
            "--ctx-size", std::to_string(plan.ctxSize),
            "--no-warmup",
            "--n-gpu-layers", std::to_string(plan.gpuLayers),
            "--alias",    std::filesystem::path(modelPath).filename().string()};
}

std::string bracketList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ' ';
        out += items[i];
    }
    return out + "]";
}

std::string modeString(mode_t mode) {
    char type = '?';
    switch (mode & S_IFMT) {
        case S_IFREG: type = '-'; break;
        case S_IFDIR: type = 'd'; break;
        case S_IFLNK: type = 'l'; break;
        case S_IFIFO: type = 'p'; break;
        case S_IFSOCK: type = 's'; break;
        case S_IFCHR: type = 'c'; break;
        case S_IFBLK: type = 'b'; break;
        default: break;
    }
    std::string out(1, type);
    auto triple = [&](mode_t r, mode_t w, mode_t x, mode_t special, char setX, char setNoX) {
        out += (mode & r) ? 'r' : '-';
        out += (mode & w) ? 'w' : '-';
        if (mode & special) {
            out += (mode & x) ? setX : setNoX;
        } else {
            out += (mode & x) ? 'x' : '-';
        }
    };
    triple(S_IRUSR, S_IWUSR, S_IXUSR, S_ISUID, 's', 'S');
    triple(S_IRGRP, S_IWGRP, S_IXGRP, S_ISGID, 's', 'S');
    triple(S_IROTH, S_IWOTH, S_IXOTH, S_ISVTX, 't', 'T');
    return out;
}

}  // namespace tolvar::modelserver

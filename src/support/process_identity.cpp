#include "support/process_identity.hpp"

#include <cerrno>
#include <string>

#ifdef __linux__
#include <unistd.h>

#include <climits>
#include <sstream>

#include "support/files.hpp"
#endif

#ifdef __APPLE__
#include <libproc.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#endif

namespace tolvar {

#ifdef __linux__
std::optional<ProcessIdentity> processIdentity(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string dir = "/proc/" + std::to_string(pid);
    char target[PATH_MAX];
    // A zombie has no executable any more, so it reads as gone here.
    const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    const std::string stat = readSmallFile(dir + "/stat", 4096).value_or("");
    // The name (field 2) may hold blanks and parentheses: count fields after its last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    // Fields 3 (state) to 21, then 22: the start time.
    for (int i = 3; i <= 21; ++i) rest >> field;
    uint64_t start = 0;
    if (!(rest >> start)) return std::nullopt;
    return ProcessIdentity{std::string(target, static_cast<std::size_t>(n)), start};
}
#elif defined(__APPLE__)
std::optional<ProcessIdentity> processIdentity(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    struct proc_bsdinfo info {};
    if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, PROC_PIDTBSDINFO_SIZE) != PROC_PIDTBSDINFO_SIZE)
        return std::nullopt;
    if (info.pbi_status == SZOMB) return std::nullopt;
    char path[PROC_PIDPATHINFO_MAXSIZE];
    const int n = ::proc_pidpath(pid, path, sizeof path);
    if (n <= 0) return std::nullopt;
    const uint64_t start = static_cast<uint64_t>(info.pbi_start_tvsec) * 1000000u + info.pbi_start_tvusec;
    return ProcessIdentity{std::string(path, static_cast<std::size_t>(n)), start};
}
#else
std::optional<ProcessIdentity> processIdentity(pid_t) { return std::nullopt; }
#endif

}  // namespace tolvar

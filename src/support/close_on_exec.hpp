#pragma once
// Marks a descriptor close-on-exec, for those a library opens without the flag (Asio's sockets,
// curl's). Spawning closes every descriptor but the standard streams besides (child_process), so
// one caught between its opening and this call still never reaches a child.
//
// Thread-safe.
#include <fcntl.h>

namespace tolvar {

inline void setCloseOnExec(int fd) {
    if (fd < 0) return;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace tolvar

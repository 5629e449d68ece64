#include "support/loopback_port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/unique_fd.hpp"

namespace tolvar {
namespace {

// Binds 127.0.0.1:port as a server would (with SO_REUSEADDR, as servers set it: connections of
// an earlier server still in TIME_WAIT do not count, a socket listening there does). The port
// bound, or the errno.
Result<uint16_t> bindLoopback(uint16_t port, int& err) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    if (fd.get() < 0) {
        err = errno;
        return fail(std::string("socket: ") + std::strerror(err));
    }
    ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);  // a child spawned meanwhile must not keep the port
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        err = errno;
        return fail("bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err));
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        err = errno;
        return fail(std::string("getsockname: ") + std::strerror(err));
    }
    return ntohs(addr.sin_port);
}

}  // namespace

Result<uint16_t> loopbackPortFor(uint16_t preferred) {
    int err = 0;
    auto port = bindLoopback(preferred, err);
    if (port || err != EADDRINUSE) return port;
    return bindLoopback(0, err);
}

}  // namespace tolvar

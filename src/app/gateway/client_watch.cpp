#include "app/gateway/client_watch.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "app/gateway/late_watches.hpp"
#include "app/gateway/session.hpp"

namespace tolvar::gateway {

namespace {

// True when the client closed its side or the connection broke; false while it is open (or has
// already sent more bytes, which says nothing about whether it still waits).
bool hungUp(boost::asio::ip::tcp::socket& socket) {
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace

ClientWatch::ClientWatch(Session& session, boost::asio::ip::tcp::socket& client, LateWatches& lateWatches)
    : session_(session), client_(client), lateWatches_(lateWatches) {}

void ClientWatch::begin(boost::asio::ip::tcp::socket& upstream) {
    exchanging_ = &upstream;
    lateWatches_.add(session_.shared_from_this(), ++generation_);
}

void ClientWatch::late(uint64_t exchange) {
    if (exchange != generation_ || !exchanging_ || watching_) return;
    watching_ = true;
    // The session, and this watch with it, lives until the wait completes.
    client_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                       [this, self = session_.shared_from_this(), exchange](boost::system::error_code ec) {
                           if (ec || exchange != generation_ || !exchanging_) return;
                           watching_ = false;
                           if (hungUp(client_)) {
                               clientGone_ = true;
                               closeExchange();
                           }
                       });
}

void ClientWatch::end() {
    exchanging_ = nullptr;
    ++generation_;
    if (!watching_) return;
    watching_ = false;
    boost::system::error_code ec;
    client_.cancel(ec);
}

void ClientWatch::closeExchange() {
    if (!exchanging_) return;
    boost::system::error_code ignored;
    exchanging_->close(ignored);
}

}  // namespace tolvar::gateway

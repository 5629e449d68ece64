#pragma once
// Exchanges whose client is to be watched for hanging up, once they have lasted a moment.
//
// Watching a client costs a system call (Asio re-arms epoll for every wait): one per request that
// nginx does not make, for the short requests that make up most of the gateway's work. A client
// that goes away matters only while a reply takes long (a generation of many seconds), so an
// exchange is watched only once it has lasted one to two ticks; most have ended by then.
//
// Thread safety: one per event loop, used only on that loop's thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tolvar::gateway {

class Session;

class LateWatches {
public:
    LateWatches(boost::asio::io_context& ioc, std::chrono::milliseconds tick) : timer_(ioc), tick_(tick) {}

    // Asks `session` to watch its exchange number `exchange` on a later tick (Session::watchLate),
    // unless the session is gone by then. The timer runs only while something waits, so an idle
    // gateway never wakes for it.
    void add(const std::shared_ptr<Session>& session, uint64_t exchange);

private:
    boost::asio::awaitable<void> tickWhileWaiting();

    boost::asio::steady_timer timer_;
    std::chrono::milliseconds tick_;
    std::vector<std::pair<std::weak_ptr<Session>, uint64_t>> waiting_;
    bool ticking_ = false;
};

}  // namespace tolvar::gateway

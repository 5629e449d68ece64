#include "app/gateway/late_watches.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/gateway/session.hpp"

namespace tolvar::gateway {

namespace net = boost::asio;

void LateWatches::add(const std::shared_ptr<Session>& session, uint64_t exchange) {
    waiting_.emplace_back(session, exchange);
    if (ticking_) return;
    ticking_ = true;
    net::co_spawn(timer_.get_executor(), tickWhileWaiting(), net::detached);
}

net::awaitable<void> LateWatches::tickWhileWaiting() {
    std::vector<std::pair<std::weak_ptr<Session>, uint64_t>> due;
    while (!waiting_.empty()) {
        timer_.expires_after(tick_);
        auto [ec] = co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
        if (ec) break;
        due.swap(waiting_);
        for (auto& [weak, exchange] : due) {
            if (auto session = weak.lock()) session->watchLate(exchange);
        }
        due.clear();
    }
    ticking_ = false;
}

}  // namespace tolvar::gateway

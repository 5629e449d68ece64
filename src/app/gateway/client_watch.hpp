#pragma once
// Whether the client of an exchange with the inference server has hung up: a client that goes
// away cancels the exchange (its upstream connection is closed, which stops the generation).
// Watched only from the moment the exchange has lasted a little (late_watches.hpp), so short
// exchanges cost no watch at all.
//
// Thread safety: belongs to one session and is used only on its loop.
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

namespace tolvar::gateway {

class LateWatches;
class Session;

class ClientWatch {
public:
    ClientWatch(Session& session, boost::asio::ip::tcp::socket& client, LateWatches& lateWatches);

    // An exchange on `upstream` begins: the client is watched from a later tick on.
    void begin(boost::asio::ip::tcp::socket& upstream);
    // Starts watching, if exchange number `exchange` still runs (LateWatches asks).
    void late(uint64_t exchange);
    // The exchange is over, or past the point where a hang-up could cancel it.
    void end();
    // Closes the upstream connection of the exchange in progress.
    void closeExchange();
    // Whether the client hung up during an exchange: nobody is left to answer.
    bool clientGone() const { return clientGone_; }

private:
    Session& session_;
    boost::asio::ip::tcp::socket& client_;
    LateWatches& lateWatches_;
    boost::asio::ip::tcp::socket* exchanging_ = nullptr;
    uint64_t generation_ = 0;  // counts exchanges
    bool watching_ = false;    // a wait on the client is pending
    bool clientGone_ = false;
};

}  // namespace tolvar::gateway

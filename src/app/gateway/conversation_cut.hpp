#pragma once
// How one request's conversation is cut on its way to the inference server: before the first
// send, at the message the gateway cut it at before (cut_plan.hpp's remembered cut); after an
// overflow reply, to the mark, remembered for the turns that follow. Both decode the conversation
// once on the worker thread, weigh it against the launched context and re-encode it there.
//
// Thread safety: one per request, used on its session's loop; the decoding runs on the worker
// (ProxyServer::worker()), where the memory and `contextSize` are reached too.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/gateway/cut_memory.hpp"

namespace tolvar::gateway {

class ConversationCut {
public:
    // `contextSize` gives the launched context in tokens (unset: unknown); `mark` the share of
    // the budget a conversation fills right after a cut.
    ConversationCut(CutMemory& memory, const std::function<int()>& contextSize, double mark,
                    boost::asio::thread_pool& worker);

    // Before the first send: `body` cut where the memory says this conversation was cut before;
    // nothing when it does not know it (or the body is no conversation), and the body goes as
    // it is. Until the gateway has cut some conversation, no body is decoded for this.
    boost::asio::awaitable<std::optional<std::string>> remembered(const std::string& body);

    // After the server said that `sent` overflowed its context (`reply`): a shorter body, cut to
    // the mark from the client's own conversation and remembered; nothing when cutting cannot
    // help.
    boost::asio::awaitable<std::optional<std::string>> afterOverflow(const std::string& sent, const std::string& reply);

private:
    struct Shorter {
        std::string body;
        std::size_t dropped = 0;
    };
    // Decodes `body` on the worker and cuts it where `decide` says (messages to leave out, from
    // the conversation's facts and the launched context), or nothing.
    template <class Decide>
    boost::asio::awaitable<std::optional<Shorter>> cutOnWorker(const std::string& body, Decide decide);

    CutMemory& memory_;
    const std::function<int()>& contextSize_;
    const double mark_;
    boost::asio::thread_pool& worker_;
    std::string original_;     // the client's own body, once anything was left out of it
    std::size_t dropped_ = 0;  // messages left out of it in the body last sent
};

}  // namespace tolvar::gateway

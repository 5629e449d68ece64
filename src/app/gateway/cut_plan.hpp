#pragma once
// Where to cut a conversation that outgrew the context, decided from its messages' digests and
// sizes alone.
//
// A chat app sends the whole conversation with every message, and the inference server reuses
// what it evaluated for the previous prompt up to the first token that differs. Cutting "just
// enough" on every turn starts each prompt at a different message, so the server evaluates the
// whole context again on every turn. Cut instead with slack, to the mark (a share of the budget),
// and keep cutting at that same message on the following turns: they then only append to an
// unchanged beginning until the conversation reaches the budget again.
//
// Thread safety: pure functions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/gateway/cut_memory.hpp"

namespace tolvar::gateway {

// The share of the budget a conversation fills right after a cut, measured with bench/long-chat
// (bench/README.md). The turn that cuts evaluates about mark × budget tokens again; the turns
// after it evaluate only what they add, until (1 − mark) × budget of new messages fill the budget
// again. At half, the cutting turns came to one in eleven in the benchmark (one in sixteen with a
// real tokenizer's larger budget in tokens), each under half the context, the average turn cost
// 1.4 times what a mark of a quarter cost, and the model still sees between half and all of the
// budget's worth of the conversation. Lower marks lose much of the chat for little speed; above
// about 0.65 the cutting turns pass one in eight.
inline constexpr double kCutMark = 0.5;

// What a conversation holds, as far as cutting is concerned.
struct ConversationFacts {
    Digest key{};                  // its system messages and its first other message
    int64_t fixedBytes = 0;        // content of the messages never dropped: the system messages
    std::vector<int64_t> sizes;    // content bytes of each other message, oldest first
    std::vector<Digest> digests;   // the digests of the same messages
};

// Content bytes of the conversation with its first `dropped` other messages left out.
int64_t keptBytes(const ConversationFacts& facts, std::size_t dropped);

// What a byte of this conversation cost at the server: the prompt tokens an overflow reply
// counted against the content bytes sent. Nothing when the counts make no sense (not positive,
// or no overflow).
std::optional<double> tokensPerByte(int64_t promptTokens, int64_t contextTokens, int64_t bytesSent);

// The content bytes that fit: the byte budget of the launched context (`contentBudget`), or,
// when the server's counts are known, the bytes that fill four fifths of its context at the
// conversation's cost per byte, whichever is less. The fifth left over is for the reply.
int64_t cutBudget(int launchedContext, double tokensPerByte, int64_t contextTokens);

// After an overflow of the conversation sent with `dropped` messages left out: how many to leave
// out so that it fills at most `mark` of `budget`. The newest message is never dropped. Nothing
// when that leaves out no more than `dropped` (then cutting cannot help).
std::optional<std::size_t> cutAtMark(const ConversationFacts& facts, int64_t budget, double mark,
                                     std::size_t dropped);

// Before sending: where to cut a conversation the memory knows. Its remembered cut holds while
// the conversation still has a message after it and the message just before it has the same
// digest (a client that edited its history, started over or shares the first messages with
// another conversation starts afresh: nothing). The remembered cut when the conversation then
// fits `budget`; otherwise the cut moves forward to the mark.
std::optional<std::size_t> cutFromMemory(const ConversationFacts& facts, const RememberedCut& remembered,
                                         int64_t budget, double mark);

}  // namespace tolvar::gateway

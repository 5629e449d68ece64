#pragma once
// Whether a dropped file can be a model at all, asked before the running server is touched: a
// file dropped on the window is outside input, and a server stopped for a file it cannot load
// leaves the user with none.
//
// The file must be a regular file that this process can read, with a GGUF header the header
// reader accepts (so a text file, a truncated model or a header that lies is refused) that names
// the model's architecture. The check never blocks on what the path names: it is opened without
// waiting (O_NONBLOCK, so a FIFO with no writer does not hold the swap, nor quit) and only
// after its kind was looked up, and its kind is checked again on the descriptor, so nothing but
// a regular file is ever read. That the server can load the architecture is the server's to say.
//
// Thread safety: a free function; any thread.
#include <cstdint>
#include <string>

#include "support/error.hpp"

namespace tolvar::modelserver {

struct DroppedModel {
    uint64_t bytes = 0;
    std::string architecture;  // as the header names it
};

// The file at `path` as a model, or why it is none (a text for the log and the page, without the
// path, which the log already names).
Result<DroppedModel> checkDroppedModel(const std::string& path);

}  // namespace tolvar::modelserver

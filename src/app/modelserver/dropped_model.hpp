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
// Nor may a file say what the server says. llama.cpp prints some of the header's texts into its
// log as they are: the keys, general.name, the chat template, the tokens it names (as BOS, EOS,
// ...), a tensor's name when it fails. A line break in one of them starts a line of the log,
// where the app reads the server's own lines (server_output.hpp): a file could claim that the
// server listens, or that the GPU is unusable (which moves the app to the CPU build for good).
// So every text of the header, split into lines, is read by that one reader as a loading server's
// output, and a file with a line that means anything there is refused. The first line too: text
// that follows a prefix in one log line may stand first in another.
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

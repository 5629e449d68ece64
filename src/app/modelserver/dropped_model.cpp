#include "app/modelserver/dropped_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "app/modelserver/gguf_header.hpp"
#include "app/modelserver/server_output.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace tolvar::modelserver {
namespace {

// Why a file of this kind is no model; empty for a regular file.
std::string notRegular(mode_t mode) {
    if (S_ISREG(mode)) return "";
    if (S_ISDIR(mode)) return "it is a folder";
    if (S_ISFIFO(mode)) return "it is a named pipe";
    if (S_ISSOCK(mode)) return "it is a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
    return "it is not a regular file";
}

// Whether a loading server's output reader gives `line` a meaning, read as a line of its own.
bool meansSomething(std::string_view line) {
    ServerOutput fresh;
    return fresh.read(line).meaning != LineMeaning::Plain;
}

// Whether `found` holds for some piece of `text` between `separator`s.
template <class Found>
bool anyPiece(std::string_view text, char separator, Found found) {
    for (;;) {
        const std::size_t end = text.find(separator);
        if (found(text.substr(0, end))) return true;
        if (end == std::string_view::npos) return false;
        text.remove_prefix(end + 1);
    }
}

// Whether some line of `text`, printed into the server's log, would pass for one of the server's
// own. The lines are those the app's line reader makes (a line ends at "\n", a "\r" just before
// it dropped) and, within each, the pieces between carriage returns, as a terminal shows them.
bool holdsServerLine(std::string_view text) {
    return anyPiece(text, '\n', [](std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (meansSomething(line)) return true;
        return line.find('\r') != std::string_view::npos && anyPiece(line, '\r', meansSomething);
    });
}

// A header's text as the log and the page can show it: its first bytes, on one line, valid UTF-8.
std::string shown(std::string_view text) {
    constexpr std::size_t kShown = 64;
    std::string out(text.substr(0, kShown));
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    if (text.size() > kShown) out += "...";
    return validUtf8(out);
}

}  // namespace

Result<DroppedModel> checkDroppedModel(const std::string& path) {
    // The kind first, so a device is not even opened (opening one can do something).
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(std::string("cannot look it up: ") + std::strerror(errno));
    if (auto why = notRegular(st.st_mode); !why.empty()) return fail(why);

    // The path may name something else by now: whatever it is, opening it does not wait, and the
    // descriptor says what was opened.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fail(std::string("cannot read it: ") + std::strerror(errno));
    if (::fstat(fd.get(), &st) != 0) return fail(std::string("cannot look it up: ") + std::strerror(errno));
    if (auto why = notRegular(st.st_mode); !why.empty()) return fail(why);

    // The first text that passes for a line of the server's ends the reading.
    std::optional<std::string> spoof;
    auto look = [&](gguf::TextKind kind, std::string_view key, std::string_view text) -> Status {
        if (!holdsServerLine(text)) return {};
        spoof = kind == gguf::TextKind::TensorName
                    ? "its tensor table holds a name that the server's log would show as a line of its own (" +
                          shown(text) + ")"
                    : "its metadata holds a line that the server's log would show as one of its own (" + shown(key) +
                          ")";
        return fail(*spoof);
    };
    auto header = gguf::readHeader(fd.get(), static_cast<uint64_t>(st.st_size), look);
    if (spoof) return fail(*spoof);
    if (!header) return fail("its GGUF header does not read: " + header.error().text());
    auto arch = header->strings.find("general.architecture");
    if (arch == header->strings.end() || arch->second.empty()) return fail("its GGUF header names no model architecture");
    return DroppedModel{static_cast<uint64_t>(st.st_size), arch->second};
}

}  // namespace tolvar::modelserver

#pragma once
// The one error type of the code base. Errors are values (std::expected); nothing throws across
// our own interfaces. Wrapping follows "prefix: cause" so a message reads outermost first.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tolvar {

struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
    const std::string& text() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

// "failed to connect: " + cause, the shape of every wrapped error.
inline std::unexpected<Error> wrap(std::string_view prefix, const Error& cause) {
    std::string text(prefix);
    text += ": ";
    text += cause.message;
    return std::unexpected(Error(std::move(text)));
}

}  // namespace tolvar

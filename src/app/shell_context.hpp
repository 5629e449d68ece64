#pragma once
// The seam between the backend and the desktop shell. The Qt shell implements it (and marshals
// every emit onto its GUI thread); tests use a recorder that keeps the events in order.
//
// Thread safety: both methods may be called from any thread.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvar {

using FileDropHandler = std::function<void(int x, int y, std::vector<std::string> paths)>;

class ShellContext {
public:
    virtual ~ShellContext() = default;
    // Sends a named event with exactly one value to the page.
    virtual void emit(std::string_view event, nlohmann::json payload) = 0;
    // Registers the callback that receives files dropped on the window's drop target.
    virtual void onFileDrop(FileDropHandler handler) = 0;
};

}  // namespace tolvar

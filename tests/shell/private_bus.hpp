#pragma once
// A D-Bus daemon of a test's own, to stand in for the system bus: its socket in a temporary
// folder, a policy that lets any client own any name and call anything. The daemon runs under
// the leash, so it ends with the test however the test ends; the destructor ends it at once.
// Point the app at it with DBUS_SYSTEM_BUS_ADDRESS=address().
#include <memory>
#include <string>

#include "support/child_process.hpp"

namespace tolvar::shelltest {

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The bus's address, once it accepts clients; empty when the daemon did not start.
    const std::string& address() const { return address_; }

private:
    std::string dir_;
    std::shared_ptr<ChildProcess> daemon_;
    std::string address_;
};

}  // namespace tolvar::shelltest

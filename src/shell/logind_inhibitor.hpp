#pragma once
// Linux only: a sleep inhibitor from systemd-logind, asked for over the system D-Bus
// (org.freedesktop.login1.Manager.Inhibit, what "sleep:idle", mode "block"). logind answers with
// one end of a FIFO and keeps the lock until every copy of that end is closed: holding the
// descriptor is holding the lock, and a process that ends, however it ends, lets it go.
//
// The call is asynchronous: its answer arrives through the GUI thread's event loop, so the
// window never waits on logind. Without a system bus, or without logind on it, one line goes to
// the log and nothing else changes; it is not asked again in this run, so the line is said once.
//
// GUI thread only.
#include <functional>
#include <memory>
#include <string>

#include <QDBusUnixFileDescriptor>

class QDBusPendingCallWatcher;

namespace tolvar::shell {

class LogindInhibitor {
public:
    using LogLine = std::function<void(const std::string&)>;
    // `log` receives the line that says the machine may sleep (empty: the process log).
    explicit LogindInhibitor(LogLine log);
    ~LogindInhibitor();  // lets go; an answer still on its way is dropped with its descriptor
    LogindInhibitor(const LogindInhibitor&) = delete;
    LogindInhibitor& operator=(const LogindInhibitor&) = delete;

    // Asks for the lock, or lets it go. An answer that comes after the wish turned is closed as
    // it arrives; one that comes after it turned twice is kept.
    void want(bool hold);
    // Whether a descriptor from logind is held now.
    bool holding() const { return lock_.isValid(); }

private:
    void ask();
    void answered(QDBusPendingCallWatcher* call);
    void giveUp(const std::string& why);

    LogLine log_;
    bool wanted_ = false;
    bool unavailable_ = false;
    std::unique_ptr<QDBusPendingCallWatcher> pending_;  // the call under way, if any
    QDBusUnixFileDescriptor lock_;
};

}  // namespace tolvar::shell

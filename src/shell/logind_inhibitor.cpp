#include "shell/logind_inhibitor.hpp"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "support/process_log.hpp"

namespace tolvar::shell {

namespace {

std::string errorText(const QDBusError& error) {
    const QString text = error.message().isEmpty() ? error.name() : error.message();
    return text.isEmpty() ? std::string("no reason given") : text.toStdString();
}

}  // namespace

LogindInhibitor::LogindInhibitor(LogLine log) : log_(std::move(log)) {}

LogindInhibitor::~LogindInhibitor() = default;

void LogindInhibitor::want(bool hold) {
    wanted_ = hold;
    if (!hold) {
        lock_ = QDBusUnixFileDescriptor();  // the last copy: closing it ends the lock
        return;
    }
    if (!holding() && !pending_ && !unavailable_) ask();
}

void LogindInhibitor::ask() {
    // Connecting is a local socket and one round trip to the bus; the call itself is not waited
    // for.
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        giveUp("no system D-Bus: " + errorText(bus.lastError()));
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:idle") << QStringLiteral("Tolvar") << QStringLiteral("Serving a chat model to your phone")
         << QStringLiteral("block");
    pending_ = std::make_unique<QDBusPendingCallWatcher>(bus.asyncCall(call));
    // The watcher is the connection's context: once it is deleted (here, or with this object),
    // no answer reaches this object.
    QObject::connect(pending_.get(), &QDBusPendingCallWatcher::finished, pending_.get(),
                     [this](QDBusPendingCallWatcher* done) { answered(done); });
}

void LogindInhibitor::answered(QDBusPendingCallWatcher* call) {
    // Not deleted inside its own signal. It holds the answer's copy of the descriptor until then,
    // which is at the next turn of the event loop.
    pending_.release()->deleteLater();
    QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
    if (reply.isError()) {
        giveUp(errorText(reply.error()));
        return;
    }
    QDBusUnixFileDescriptor lock = reply.value();
    if (!lock.isValid()) {
        giveUp("logind answered without a descriptor");
        return;
    }
    if (wanted_) lock_ = std::move(lock);
}

void LogindInhibitor::giveUp(const std::string& why) {
    unavailable_ = true;
    const std::string line =
        "The machine may go to sleep while it serves: no sleep inhibitor from systemd-logind (" + why + ")";
    if (log_) {
        log_(line);
    } else {
        processLog(line);
    }
}

}  // namespace tolvar::shell

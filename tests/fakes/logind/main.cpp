// Stand-in for systemd-logind's sleep inhibitors, on the bus that DBUS_SYSTEM_BUS_ADDRESS names.
//
// It owns org.freedesktop.login1 and answers org.freedesktop.login1.Manager.Inhibit(what, who,
// why, mode) on /org/freedesktop/login1 as logind does in what a client relies on: `what` must be
// a colon-separated list of known lock types and `mode` "block" or "delay" (delay only for
// shutdown and sleep), else the error org.freedesktop.DBus.Error.InvalidArgs; the answer is one
// end of a pipe (logind: of a FIFO), whose other end it keeps and watches; the lock lasts until
// every copy of the end it handed out is closed, which it sees as the end of its own.
//
// Usage: fake_logind RECORD [HOLD_FILE]
//   RECORD     one line per event, appended as it happens:
//                ready                          the name is owned
//                inhibit N PIPE WHAT|WHO|WHY|MODE
//                                               lock N handed out (counted from 1); PIPE names
//                                               its pipe as /proc/PID/fd does: pipe:[INODE]
//                release N                      every copy of lock N's descriptor is closed
//   HOLD_FILE  answers wait until this file exists (a client whose mind changes meanwhile)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

namespace {

QString recordPath;

void record(const QString& line) {
    QFile file(recordPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    file.write((line + QLatin1Char('\n')).toUtf8());
}

// Whether every lock type of `what` is one of `types`.
bool onlyOf(const QString& what, const QStringList& types) {
    for (const QString& part : what.split(QLatin1Char(':')))
        if (!types.contains(part)) return false;
    return true;
}

class Manager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    explicit Manager(QString holdFile) : holdFile_(std::move(holdFile)) {
        if (holdFile_.isEmpty()) return;
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, &Manager::answerHeld);
        poll->start(20);
    }

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode) {
        static const QStringList known = {"shutdown",           "sleep",          "idle",
                                          "handle-power-key",   "handle-suspend-key", "handle-hibernate-key",
                                          "handle-lid-switch",  "handle-reboot-key"};
        if (!onlyOf(what, known) || (mode != "block" && mode != "delay") ||
            (mode == "delay" && !onlyOf(what, {"shutdown", "sleep"}))) {
            sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("Invalid what or mode specification"));
            return {};
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            sendErrorReply(QDBusError::Failed, QStringLiteral("pipe failed"));
            return {};
        }
        const int id = ++count_;
        auto* watch = new QSocketNotifier(ends[0], QSocketNotifier::Read, this);
        connect(watch, &QSocketNotifier::activated, this, [id, watch, fd = ends[0]] {
            char buffer[64];
            if (::read(fd, buffer, sizeof buffer) > 0) return;  // nobody writes; only the end counts
            record(QStringLiteral("release %1").arg(id));
            watch->setEnabled(false);
            ::close(fd);
            watch->deleteLater();
        });
        struct stat pipe {};
        ::fstat(ends[1], &pipe);
        QDBusUnixFileDescriptor handed(ends[1]);  // a copy; ours goes now
        ::close(ends[1]);
        record(QStringLiteral("inhibit %1 pipe:[%2] %3|%4|%5|%6")
                   .arg(id)
                   .arg(static_cast<qulonglong>(pipe.st_ino))
                   .arg(what, who, why, mode));
        if (holdFile_.isEmpty()) return handed;
        setDelayedReply(true);
        held_.push_back(message().createReply(QVariant::fromValue(handed)));
        return {};
    }

private:
    void answerHeld() {
        if (held_.empty() || !QFile::exists(holdFile_)) return;
        for (const QDBusMessage& reply : held_) QDBusConnection::systemBus().send(reply);
        held_.clear();  // the last copies of the handed ends here
    }

    QString holdFile_;
    int count_ = 0;
    std::vector<QDBusMessage> held_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s RECORD [HOLD_FILE]\n", argv[0]);
        return 2;
    }
    recordPath = QString::fromLocal8Bit(argv[1]);
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "logind: no bus: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    Manager manager(argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString());
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/login1"), &manager, QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("org.freedesktop.login1"))) {
        std::fprintf(stderr, "logind: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    record(QStringLiteral("ready"));
    return app.exec();
}

#include "main.moc"

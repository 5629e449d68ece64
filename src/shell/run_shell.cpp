#include "shell/run_shell.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include <QApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTimer>

#include "shell/engine_environment.hpp"
#include "shell/page_scheme.hpp"
#include "shell/qt_shell_context.hpp"
#include "shell/shell_window.hpp"

namespace tolvar::shell {

namespace {

int quitPipe[2] = {-1, -1};

extern "C" void onQuitSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(quitPipe[1], &byte, 1);
    errno = saved;
}

Status openQuitPipe() {
    if (pipe(quitPipe) != 0) return fail(std::string("cannot create signal pipe: ") + std::strerror(errno));
    for (int fd : quitPipe) {
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return {};
}

// SIGINT and SIGTERM quit like closing the window. Installed after WebEngine has started,
// because Chromium resets these signals to their defaults while it initialises.
void installQuitHandlers() {
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool hasDisplay() {
#ifdef __APPLE__
    return true;
#else
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
#endif
}

}  // namespace

Status runShell(const WindowSettings& settings, int& argc, char** argv) {
    if (!hasDisplay()) return fail("no display: set DISPLAY or WAYLAND_DISPLAY");
    if (auto opened = openQuitPipe(); !opened) return opened;
    // A peer closing a socket or pipe must not end the process; writes report EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    prepareWebEngineEnvironment();
    registerPageScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Standard error carries the application log; keep WebEngine's start-up dump out of it
    // (QT_LOGGING_RULES still wins).
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));

    auto* qapp = new QApplication(argc, argv);
    QApplication::setApplicationName(QString::fromStdString(settings.title));
    QApplication::setQuitOnLastWindowClosed(true);

    auto* window = new ShellWindow(settings);
    installQuitHandlers();
    auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, qapp);
    QObject::connect(notifier, &QSocketNotifier::activated, qapp, [] {
        char buffer[64];
        while (read(quitPipe[0], buffer, sizeof buffer) > 0) {
        }
        QCoreApplication::quit();
    });

    window->show();
    window->loadPage();

    ShellContext* ctx = window->context();
    std::thread starter;
    QTimer::singleShot(0, qapp, [ctx, hook = settings.onStartup, &starter] {
        // Once more: WebEngine's helper processes are up now and nothing resets them later.
        installQuitHandlers();
        // The start-up hook may wait seconds on the network; the window keeps painting.
        if (hook) starter = std::thread([ctx, hook] { hook(ctx); });
    });

    const int code = QApplication::exec();
    window->hide();
    // Ending the children may take seconds: the host need not stay awake for that.
    window->context()->quitting();
    if (settings.onShutdown) settings.onShutdown(ctx);
    // Shutdown has cancelled whatever the start-up hook could still be waiting for.
    if (starter.joinable()) starter.join();
    if (code != 0) return fail("event loop ended with status " + std::to_string(code));
    return {};
}

}  // namespace tolvar::shell

#include "shell/shell_window.hpp"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeySequence>
#include <QMimeData>
#include <QMouseEvent>
#include <QPalette>
#include <QScreen>
#include <QShowEvent>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>

#include "shell/page_bridge.hpp"
#include "shell/page_scheme.hpp"
#include "shell/page_scripts.hpp"
#include "shell/qt_shell_context.hpp"
#include "shell/window_activity.hpp"
#include "shell/window_fit.hpp"

#ifdef __APPLE__
#include "shell/mac_window.hpp"
#endif

namespace tolvar::shell {

namespace {

// Keeps the view on our own page: nothing the page does can navigate it elsewhere.
class PinnedPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        return url.scheme() == QLatin1String(kPageScheme);
    }
};

QStringList localPaths(const QMimeData* mime) {
    QStringList paths;
    if (!mime || !mime->hasUrls()) return paths;
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile()) paths << url.toLocalFile();
    return paths;
}

}  // namespace

ShellWindow::ShellWindow(WindowSettings settings, QWidget* parent)
    : QWidget(parent), settings_(std::move(settings)) {
    setWindowTitle(QString::fromStdString(settings_.title));
    if (settings_.disableResize) fitToScreen();
    else resize(settings_.width, settings_.height);

    const Rgba bg = settings_.background;
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(bg.r, bg.g, bg.b, bg.a));
    setPalette(palette);
    setAutoFillBackground(true);

    // An off-the-record profile: nothing of the page is written to disk.
    profile_ = new QWebEngineProfile(this);
    // One page from our own files and a font stylesheet, loaded once: what a browser keeps for
    // documents, text input and plug-ins would only hold memory here.
    profile_->setHttpCacheType(QWebEngineProfile::NoCache);
    profile_->setSpellCheckEnabled(false);
    profile_->settings()->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    profile_->settings()->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    profile_->installUrlSchemeHandler(kPageScheme,
                                      new PageSchemeHandler(QString::fromStdString(settings_.pageRoot), profile_));

    view_ = new QWebEngineView(this);
    auto* page = new PinnedPage(profile_, view_);
    page->setBackgroundColor(Qt::transparent);
    page->scripts().insert(bridgeBootstrapScript());
    view_->setPage(page);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    // Drops are the shell's business (see eventFilter), never the web view's.
    view_->setAcceptDrops(false);
    setAcceptDrops(settings_.fileDrops);

    bridge_ = new PageBridge(settings_.bound, this);
    channel_ = new QWebChannel(this);
    channel_->registerObject(QString::fromLatin1(kBridgeObjectName), bridge_);
    page->setWebChannel(channel_, QWebEngineScript::MainWorld);
    context_ = new QtShellContext(bridge_, settings_.log);
    activity_ = new WindowActivityWatch(this, page, QString::fromStdString(settings_.windowStateAttribute), this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);

    // Cmd-Q (Ctrl-Q elsewhere) quits the way the close button does: the one window closes, the
    // event loop ends and shutdown runs. On macOS the application menu's Quit item ends up in the
    // same place (Qt closes every window before it quits).
    auto* quit = new QAction(this);
    quit->setShortcut(QKeySequence::Quit);
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, this, &QWidget::close);
    addAction(quit);

#ifdef __APPLE__
    applyMacWindowStyle(this, settings_);
#endif

    // The view's input arrives at an inner widget that Qt may replace: watch the whole
    // application and pick out what belongs to this window.
    qApp->installEventFilter(this);
}

ShellWindow::~ShellWindow() {
    qApp->removeEventFilter(this);
    // The context stays (see context_), but nothing of it keeps the host awake or logs any more.
    context_->quitting();
    // The page must go before its profile.
    delete view_;
    view_ = nullptr;
}

void ShellWindow::loadPage() { view_->setUrl(pageUrl()); }

void ShellWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The native window exists from now on: follow the screen it is on.
    if (!screenWatched_) {
        if (QWindow* handle = windowHandle()) {
            screenWatched_ = true;
            connect(handle, &QWindow::screenChanged, this, [this](QScreen* screen) {
                watchScreen(screen);
                fitToScreen();
            });
            watchScreen(handle->screen());
        }
    }
    // The frame is known once shown.
    fitToScreen();
}

void ShellWindow::watchScreen(QScreen* screen) {
    disconnect(screenGeometry_);
    if (screen)
        screenGeometry_ = connect(screen, &QScreen::availableGeometryChanged, this, [this] { fitToScreen(); });
}

void ShellWindow::fitToScreen() {
    if (!settings_.disableResize) return;
    QScreen* screen = this->screen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    const int frameExtra = isVisible() ? frameGeometry().height() - geometry().height() : 0;
    const int height = fittedHeight(settings_.height, area.height(), frameExtra);
    if (size() != QSize(settings_.width, height)) setFixedSize(settings_.width, height);
    if (!isVisible() || area.isEmpty()) return;
    // A window that was placed for its old height may now reach under the Dock: lift it into the
    // free area. (pos() is the frame's corner.)
    const QRect frame = frameGeometry();
    const int top = std::max(area.top(), std::min(frame.top(), area.bottom() + 1 - frame.height()));
    if (top != frame.top()) move(pos().x(), top);
}

bool ShellWindow::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::DragLeave:
    case QEvent::Drop:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
        break;
    default:
        return false;
    }
    auto* target = qobject_cast<QWidget*>(watched);
    if (!target || target->window() != this) return false;
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove ||
        event->type() == QEvent::DragLeave || event->type() == QEvent::Drop)
        return handleDragEvent(target, event);
    return handleMouseEvent(target, event);
}

QPoint ShellWindow::toCss(QWidget* target, QPointF pos) const {
    const QPoint inWindow = target->mapTo(const_cast<ShellWindow*>(this), pos.toPoint());
    const QPoint inView = view_->mapFrom(const_cast<ShellWindow*>(this), inWindow);
    const qreal zoom = view_->zoomFactor() > 0 ? view_->zoomFactor() : 1.0;
    return QPoint(qRound(inView.x() / zoom), qRound(inView.y() / zoom));
}

bool ShellWindow::handleDragEvent(QWidget* target, QEvent* event) {
    if (event->type() == QEvent::DragLeave) {
        probe(DropProbe::Clear, {});
        return true;
    }
    auto* drop = static_cast<QDropEvent*>(event);  // enter and move events are drop events too
    const QStringList paths = localPaths(drop->mimeData());
    if (!settings_.fileDrops || paths.isEmpty()) {
        drop->ignore();
        return true;
    }
    drop->acceptProposedAction();
    const QPoint css = toCss(target, drop->position());
    if (event->type() == QEvent::Drop) probe(DropProbe::Drop, css, paths);
    else probe(DropProbe::Hover, css);
    return true;
}

void ShellWindow::probe(DropProbe kind, QPoint cssPos, QStringList paths) {
    const QString script = dropProbeScript(settings_, kind, cssPos);
    if (kind != DropProbe::Drop) {
        view_->page()->runJavaScript(script, QWebEngineScript::ApplicationWorld);
        return;
    }
    view_->page()->runJavaScript(
        script, QWebEngineScript::ApplicationWorld, [this, cssPos, paths](const QVariant& onTarget) {
            if (!onTarget.toBool()) return;
            FileDropHandler handler = context_->dropHandler();
            if (!handler) return;
            std::vector<std::string> list;
            list.reserve(static_cast<std::size_t>(paths.size()));
            for (const QString& path : paths) list.push_back(path.toStdString());
            handler(cssPos.x(), cssPos.y(), std::move(list));
        });
}

bool ShellWindow::handleMouseEvent(QWidget* target, QEvent* event) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        if (mouse->button() != Qt::LeftButton || settings_.dragStripHeight <= 0) return false;
        if (toCss(target, mouse->position()).y() >= settings_.dragStripHeight) return false;
        if (event->type() == QEvent::MouseButtonDblClick) return true;
        stripPressed_ = true;
        QWindow* handle = windowHandle();
        manualMove_ = !(handle && handle->startSystemMove());
        pressGlobal_ = mouse->globalPosition().toPoint();
        pressWindowPos_ = pos();
        return true;
    }
    case QEvent::MouseMove:
        if (!stripPressed_) return false;
        if (!(mouse->buttons() & Qt::LeftButton)) {
            // The window manager took the move over and kept the release to itself.
            stripPressed_ = false;
            manualMove_ = false;
            return false;
        }
        if (manualMove_) move(pressWindowPos_ + (mouse->globalPosition().toPoint() - pressGlobal_));
        return true;
    case QEvent::MouseButtonRelease:
        if (!stripPressed_ || mouse->button() != Qt::LeftButton) return false;
        stripPressed_ = false;
        manualMove_ = false;
        return true;
    default:
        return false;
    }
}

}  // namespace tolvar::shell

#pragma once
// The application window: one web view showing the embedded page, the page bridge, file drops
// routed to the backend and the drag strip that moves the window. A fixed-size window is as high
// as it asks where its screen has the room, else as high as the screen's free area, and follows
// the screen it is on (another display, a Dock that grows, a changed resolution).
#include <QPoint>
#include <QStringList>
#include <QWidget>

#include "shell/window_settings.hpp"

class QWebEngineView;
class QWebEngineProfile;
class QWebChannel;
class QScreen;

namespace tolvar::shell {

class PageBridge;
class QtShellContext;
class WindowActivityWatch;
enum class DropProbe;

// GUI thread only, apart from context(), whose methods are thread-safe.
class ShellWindow : public QWidget {
    Q_OBJECT
public:
    explicit ShellWindow(WindowSettings settings, QWidget* parent = nullptr);
    ~ShellWindow() override;

    // Starts loading index.html from the page root.
    void loadPage();

    QWebEngineView* view() const { return view_; }
    PageBridge* bridge() const { return bridge_; }
    QtShellContext* context() const { return context_; }
    WindowActivityWatch* activity() const { return activity_; }
    const WindowSettings& settings() const { return settings_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    bool handleDragEvent(QWidget* target, QEvent* event);
    bool handleMouseEvent(QWidget* target, QEvent* event);
    QPoint toCss(QWidget* target, QPointF pos) const;
    void probe(DropProbe kind, QPoint cssPos, QStringList paths = {});
    void fitToScreen();
    void watchScreen(QScreen* screen);

    WindowSettings settings_;
    QWebEngineProfile* profile_ = nullptr;
    QWebEngineView* view_ = nullptr;
    QWebChannel* channel_ = nullptr;
    PageBridge* bridge_ = nullptr;
    QtShellContext* context_ = nullptr;  // never deleted: background tasks may still emit
    WindowActivityWatch* activity_ = nullptr;

    bool screenWatched_ = false;
    QMetaObject::Connection screenGeometry_;

    // Drag strip: a press in it moves the window; without a window manager that can move it,
    // the shell moves it by the pointer's travel.
    bool stripPressed_ = false;
    bool manualMove_ = false;
    QPoint pressGlobal_;
    QPoint pressWindowPos_;
};

}  // namespace tolvar::shell

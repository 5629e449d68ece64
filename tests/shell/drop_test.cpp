// Files dragged over and dropped on the window: the active class on the drop target, and the
// handler called for drops on it only.
#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include "shell/qt_shell_context.hpp"
#include "shell_harness.hpp"

using namespace tolvar;
using namespace tolvar::shelltest;
using json = nlohmann::json;

namespace {

struct Drop {
    int x, y;
    std::vector<std::string> paths;
};

// Fixture layout (CSS px): #app spans y 100..400 and declares the drop target; its child #inner
// inherits the property; #outside spans y 500..700 and is no target.
constexpr QPoint kOnInner{200, 250};
constexpr QPoint kOnAppEdge{10, 110};
constexpr QPoint kOutside{200, 600};

class DropTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = openFixtureWindow(app.get());
        ASSERT_TRUE(window);
        page = window->view()->page();
        window->context()->onFileDrop([this](int x, int y, std::vector<std::string> paths) {
            drops.push_back({x, y, std::move(paths)});
        });
    }

    // Where the window's input for the page arrives.
    QWidget* target() const {
        QWidget* proxy = window->view()->focusProxy();
        return proxy ? proxy : window->view();
    }
    static QMimeData* mime(const QStringList& urls) {
        auto* data = new QMimeData;
        QList<QUrl> list;
        for (const QString& u : urls) list << QUrl(u);
        data->setUrls(list);
        return data;
    }
    void dragEnter(QPoint at, QMimeData* data) {
        QDragEnterEvent event(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target(), &event);
    }
    void dragMove(QPoint at, QMimeData* data) {
        QDragMoveEvent event(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target(), &event);
    }
    void dragLeave() {
        QDragLeaveEvent event;
        QApplication::sendEvent(target(), &event);
    }
    void drop(QPoint at, QMimeData* data) {
        QDropEvent event(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target(), &event);
    }
    json marked() {
        return evalJs(page, "Array.from(document.querySelectorAll('.drop-target-active')).map(e => e.id)");
    }
    bool markedBecomes(const json& ids) {
        return waitUntil([&] { return marked() == ids; });
    }

    std::unique_ptr<App> app = std::make_unique<App>();
    std::unique_ptr<shell::ShellWindow> window;
    QWebEnginePage* page = nullptr;
    std::vector<Drop> drops;
};

TEST_F(DropTest, DraggingFilesMarksTheDeclaringElementOnlyWhileOverIt) {
    std::unique_ptr<QMimeData> files(mime({"file:///tmp/model.gguf"}));
    dragEnter(kOnInner, files.get());
    // The class lands on #app, which declares the property, not on the child that inherits it.
    EXPECT_TRUE(markedBecomes(json::array({"app"})));
    dragMove(kOutside, files.get());
    EXPECT_TRUE(markedBecomes(json::array()));
    dragMove(kOnAppEdge, files.get());
    EXPECT_TRUE(markedBecomes(json::array({"app"})));
    dragLeave();
    EXPECT_TRUE(markedBecomes(json::array()));
    EXPECT_TRUE(drops.empty());
}

TEST_F(DropTest, OnlyDropsOfLocalFilesOnTheTargetReachTheHandler) {
    std::unique_ptr<QMimeData> elsewhere(mime({"file:///tmp/elsewhere.gguf"}));
    std::unique_ptr<QMimeData> remote(mime({"https://example.com/remote.gguf"}));
    std::unique_ptr<QMimeData> files(mime({"file:///tmp/a%20model.gguf", "https://example.com/x", "file:///tmp/b.gguf"}));

    dragEnter(kOutside, elsewhere.get());
    drop(kOutside, elsewhere.get());
    dragEnter(kOnInner, remote.get());
    drop(kOnInner, remote.get());
    dragEnter(kOnInner, files.get());
    EXPECT_TRUE(markedBecomes(json::array({"app"})));
    drop(kOnInner, files.get());

    // Drops are handled in order, so once the last one arrived the earlier ones were refused.
    ASSERT_TRUE(waitUntil([&] { return !drops.empty(); }));
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].x, kOnInner.x());
    EXPECT_EQ(drops[0].y, kOnInner.y());
    EXPECT_EQ(drops[0].paths, (std::vector<std::string>{"/tmp/a model.gguf", "/tmp/b.gguf"}));
    EXPECT_TRUE(markedBecomes(json::array()));  // the drop clears the mark
}

TEST_F(DropTest, TheWebViewItselfNeverSeesTheDrop) {
    // A page listener for drag and drop events stays silent: the shell consumes them.
    evalJs(page, "(window.pageSaw = [], ['dragenter', 'dragover', 'drop'].forEach(function (t) {"
                 "document.addEventListener(t, function () { window.pageSaw.push(t); }); }), true)");
    std::unique_ptr<QMimeData> files(mime({"file:///tmp/model.gguf"}));
    dragEnter(kOnInner, files.get());
    drop(kOnInner, files.get());
    ASSERT_TRUE(waitUntil([&] { return drops.size() == 1; }));
    EXPECT_EQ(evalJs(page, "window.pageSaw"), json::array());
}

}  // namespace

#pragma once
// Serves the embedded page under tolvar://app/ from a Qt resource folder, so the page's absolute
// /assets/... paths and its cross-origin module script resolve against one origin of our own.
#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace tolvar::shell {

inline constexpr char kPageScheme[] = "tolvar";
inline constexpr char kPageHost[] = "app";

// Must run before the QApplication exists. Idempotent.
void registerPageScheme();

// The URL of the page's entry document.
QUrl pageUrl();

// GUI thread only (WebEngine calls it there).
class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    explicit PageSchemeHandler(QString resourceRoot, QObject* parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

    // The resource path a request path maps to; empty when it leaves the root or names nothing.
    QString resourceFor(const QString& urlPath) const;

private:
    QString root_;
};

}  // namespace tolvar::shell

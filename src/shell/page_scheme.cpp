#include "shell/page_scheme.hpp"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace tolvar::shell {

void registerPageScheme() {
    static bool done = false;
    if (done) return;
    done = true;
    QWebEngineUrlScheme scheme(kPageScheme);
    // Host syntax gives the page a real origin; CORS-enabled so `<script type="module" crossorigin>`
    // and `<link crossorigin>` may load from it; secure so nothing is treated as mixed content.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl pageUrl() {
    QUrl url;
    url.setScheme(kPageScheme);
    url.setHost(kPageHost);
    url.setPath("/index.html");
    return url;
}

namespace {

QByteArray mimeTypeFor(const QString& path) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {"html", "text/html"}, {"js", "text/javascript"},
        {"mjs", "text/javascript"}, {"css", "text/css"},
        {"json", "application/json"}, {"svg", "image/svg+xml"}, {"png", "image/png"},
        {"ico", "image/x-icon"}, {"woff2", "font/woff2"}, {"woff", "font/woff"},
        {"map", "application/json"}, {"txt", "text/plain"},
    };
    const QString suffix = QFileInfo(path).suffix().toLower();
    for (const auto& [ext, type] : kTypes)
        if (suffix == QLatin1String(ext)) return type;
    return "application/octet-stream";
}

}  // namespace

PageSchemeHandler::PageSchemeHandler(QString resourceRoot, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), root_(std::move(resourceRoot)) {}

QString PageSchemeHandler::resourceFor(const QString& urlPath) const {
    QString path = urlPath.isEmpty() || urlPath == "/" ? QStringLiteral("/index.html") : urlPath;
    if (!path.startsWith('/')) return {};
    for (const auto& segment : path.split('/'))
        if (segment == ".." || segment == ".") return {};
    const QString resource = root_ + path;
    const QFileInfo info(resource);
    return info.exists() && info.isFile() ? resource : QString();
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || url.host() != kPageHost) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QString resource = resourceFor(url.path(QUrl::FullyDecoded));
    if (resource.isEmpty()) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The job owns the device's lifetime through its parent.
    auto* body = new QBuffer(job);
    body->setData(file.readAll());
    body->open(QIODevice::ReadOnly);
    job->reply(mimeTypeFor(resource), body);
}

}  // namespace tolvar::shell

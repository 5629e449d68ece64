#pragma once
// The one object the page can reach through the web channel: the queries of the App record, the
// links' actions, "Try again" and a signal that carries every backend event. Nothing else of App
// is reachable from the page.
#include <QJsonObject>
#include <QObject>
#include <QString>

namespace tolvar {
class App;
}

namespace tolvar::shell {

// Lives on the GUI thread; the web channel calls the queries there. Each query takes the status
// board's lock briefly.
class PageBridge : public QObject {
    Q_OBJECT
public:
    explicit PageBridge(App* app, QObject* parent = nullptr);

    Q_INVOKABLE QJsonObject GetUpdateRequired();
    Q_INVOKABLE QString GetStatus();
    Q_INVOKABLE QString GetQRCode();
    Q_INVOKABLE double GetDownloadProgress();
    Q_INVOKABLE QString GetDownloadingWhat();
    Q_INVOKABLE QString GetLatestLog();
    Q_INVOKABLE QString GetError();
    Q_INVOKABLE QJsonObject GetLlamaStatus();
    Q_INVOKABLE QString GetChatPageQRCode();
    Q_INVOKABLE QJsonObject GetRuntime();

    // "Copy link": the shell writes the chat link to the clipboard itself, so the key never
    // passes through the page. False when there is no link yet.
    Q_INVOKABLE bool CopyLink();
    // The same for the chat page's address, while the page shows its code ("Any phone").
    Q_INVOKABLE bool CopyChatPageLink();
    // "New link": a new key; the new codes arrive as a "connected" event.
    Q_INVOKABLE bool NewLink();
    // "Try again": the pipeline once more; returns at once.
    Q_INVOKABLE bool TryAgain();

Q_SIGNALS:
    // `payload` is the event's single value as JSON text; the page-side bootstrap parses it.
    void pageEvent(const QString& name, const QString& payload);

private:
    App* app_;
};

}  // namespace tolvar::shell

#include "shell/page_scripts.hpp"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace tolvar::shell {

namespace {

// Runs before any script of the page. qwebchannel.js is pasted into the function so that its
// QWebChannel class stays private; the page sees only `window.tolvar`.
constexpr char kBootstrapTemplate[] = R"JS(
(function () {
%1
  var queries = ["GetUpdateRequired", "GetStatus", "GetQRCode", "GetDownloadProgress",
                 "GetDownloadingWhat", "GetLatestLog", "GetError", "GetLlamaStatus",
                 "GetChatPageQRCode", "GetRuntime", "CopyLink", "CopyChatPageLink", "NewLink",
                 "TryAgain"];
  var handlers = new Map();
  var bridge = new Promise(function (resolve) {
    function connect() {
      if (!(window.qt && window.qt.webChannelTransport)) {
        setTimeout(connect, 5);
        return;
      }
      new QWebChannel(window.qt.webChannelTransport, function (channel) {
        var object = channel.objects["%2"];
        object.pageEvent.connect(function (name, payload) {
          var handler = handlers.get(name);
          if (!handler) return;
          var value;
          try {
            value = JSON.parse(payload);
          } catch (e) {
            console.error("tolvar: unreadable payload for " + name);
            return;
          }
          try {
            handler(value);
          } catch (e) {
            console.error(e);
          }
        });
        resolve(object);
      });
    }
    connect();
  });
  var api = Object.freeze({
    call: function (name) {
      if (queries.indexOf(name) < 0)
        return Promise.reject(new Error("unknown query: " + String(name)));
      return bridge.then(function (object) {
        return new Promise(function (resolve) { object[name](resolve); });
      });
    },
    on: function (name, handler) {
      if (typeof handler === "function") handlers.set(String(name), handler);
      else handlers.delete(String(name));
    },
  });
  Object.defineProperty(window, "tolvar", { value: api, enumerable: true });
})();
)JS";

constexpr char kDropProbeTemplate[] = R"JS(
(function (mode, x, y, property, value, activeClass) {
  function isTarget(el) {
    return getComputedStyle(el).getPropertyValue(property).trim() === value;
  }
  var target = null;
  if (mode !== "clear") {
    var el = document.elementFromPoint(x, y);
    while (el && !isTarget(el)) el = el.parentElement;
    // Custom properties inherit: mark the element that declares it, the outermost of the run.
    while (el && el.parentElement && isTarget(el.parentElement)) el = el.parentElement;
    target = el;
  }
  var marked = Array.prototype.slice.call(document.getElementsByClassName(activeClass));
  marked.forEach(function (m) {
    if (m !== target || mode !== "hover") m.classList.remove(activeClass);
  });
  if (target && mode === "hover") target.classList.add(activeClass);
  return target !== null;
})(%1, %2, %3, %4, %5, %6)
)JS";

QString jsString(const QString& text) {
    // A JSON string is a valid JavaScript string literal.
    const QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2));
}

QString qwebchannelSource() {
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

}  // namespace

QWebEngineScript bridgeBootstrapScript() {
    QWebEngineScript script;
    script.setName(QStringLiteral("tolvar-bridge"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(QString::fromLatin1(kBootstrapTemplate)
                             .arg(qwebchannelSource(), QString::fromLatin1(kBridgeObjectName)));
    return script;
}

QString dropProbeScript(const WindowSettings& settings, DropProbe probe, QPoint cssPos) {
    const char* mode = probe == DropProbe::Hover ? "hover" : probe == DropProbe::Drop ? "drop" : "clear";
    // One multi-argument arg(): substituted text is never scanned for placeholders again.
    return QString::fromLatin1(kDropProbeTemplate)
        .arg(jsString(QString::fromLatin1(mode)), QString::number(cssPos.x()), QString::number(cssPos.y()),
             jsString(QString::fromStdString(settings.dropTargetProperty)),
             jsString(QString::fromStdString(settings.dropTargetValue)),
             jsString(QString::fromStdString(settings.dropActiveClass)));
}

QString rootAttributeScript(const QString& name, const QString& value) {
    return QStringLiteral("document.documentElement && document.documentElement.setAttribute(%1, %2)")
        .arg(jsString(name), jsString(value));
}

}  // namespace tolvar::shell

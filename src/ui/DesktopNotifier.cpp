/*
 * Sends desktop notifications as D-Bus Notify calls and turns clicks on them into LogWanted.
 * Notify checks Available, sends asynchronously, and when the reply with the notification id
 * arrives NotifyAnswered records it in shown_. The ActionInvoked slot, subscribed in the
 * constructor, emits LogWanted only for ids in shown_. IconData carries the program icon as raw
 * RGBA pixels for the image-data hint.
 */
#include "DesktopNotifier.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QImage>

#include "AppSetup.h"
#include "Limits.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kLogAction = QStringLiteral("log");

// The icon as the "image-data" hint (width, height, row stride, alpha, bits per sample,
// channels, RGBA bytes): the icon name alone needs an installed icon theme entry.
struct IconData {
    QImage image;
};

// Writes the structure the hint expects, (iiibiiay): true for alpha, 8 bits per sample and 4
// channels match the RGBA8888 format Notify converts to; the row stride is taken from the image,
// whose rows may be padded.
QDBusArgument& operator<<(QDBusArgument& argument, const IconData& icon) {
    const QImage& image = icon.image;
    argument.beginStructure();
    argument << image.width() << image.height() << static_cast<int>(image.bytesPerLine()) << true
             << 8 << 4
             << QByteArray(reinterpret_cast<const char*>(image.constBits()),
                           static_cast<qsizetype>(image.sizeInBytes()));
    argument.endStructure();
    return argument;
}

// Present only because registering the type needs both directions.
const QDBusArgument& operator>>(const QDBusArgument& argument, IconData&) {
    return argument; // only ever sent
}

} // namespace

Q_DECLARE_METATYPE(IconData)

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent) {
    // Registration must come before Notify marshals a QVariant of this type.
    qDBusRegisterMetaType<IconData>();
    // The subscription covers every notification's actions; ActionInvoked picks out this
    // program's.
    QDBusConnection::sessionBus().connect(kService, kPath, kInterface,
                                          QStringLiteral("ActionInvoked"), this,
                                          SLOT(ActionInvoked(uint, QString)));
}

bool DesktopNotifier::Available() const {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface() != nullptr &&
           bus.interface()->isServiceRegistered(kService).value();
}

QString DesktopNotifier::PlainBody(const QString& text) {
    QString cut = text;
    // Example: with a limit of N, a text of N+5 characters keeps N-1 and gains the ellipsis, N in
    // all; the escaping afterwards may lengthen it again.
    if (cut.size() > limits::kNotifyBodyChars) {
        cut = cut.left(limits::kNotifyBodyChars - 1) + QChar(0x2026); // "…"
    }
    QString escaped;
    for (const QChar c : cut) {
        if (c == QLatin1Char('&')) {
            escaped += QStringLiteral("&amp;");
        } else if (c == QLatin1Char('<')) {
            escaped += QStringLiteral("&lt;");
        } else if (c == QLatin1Char('>')) {
            escaped += QStringLiteral("&gt;");
        } else {
            escaped += c;
        }
    }
    return escaped;
}

bool DesktopNotifier::Notify(const QString& summary, const QString& body) {
    if (!Available()) {
        return false;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(
        QStringLiteral("image-data"),
        QVariant::fromValue(IconData{
            ProgramIcon().pixmap(64, 64).toImage().convertToFormat(QImage::Format_RGBA8888)}));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("vellomir"));
    // Arguments in the order Notify takes them: application name, 0 so no earlier notification is
    // replaced, icon name, summary, body, actions as key and label pairs, hints, and -1 for the
    // service's own timeout.
    call << QStringLiteral("Vellomir") << 0u << QStringLiteral("vellomir") << PlainBody(summary)
         << PlainBody(body) << QStringList{kLogAction, QStringLiteral("ログを表示")} << hints << -1;
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* done) {
                const QDBusPendingReply<uint> reply = *done;
                // An invalid or failed reply records no id, so clicks on that notification are
                // ignored.
                if (reply.isValid()) {
                    NotifyAnswered(reply.value());
                }
                // deleteLater, because the watcher is still emitting finished at this point.
                done->deleteLater();
            });
    return true;
}

void DesktopNotifier::NotifyAnswered(uint id) {
    shown_.insert(id);
}

void DesktopNotifier::ActionInvoked(uint id, const QString& key) {
    // The service signals every program's actions; a click on the body is "default".
    if (shown_.contains(id) && (key == kLogAction || key == QStringLiteral("default"))) {
        emit LogWanted();
    }
}

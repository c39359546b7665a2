/*
 * Publishes a tray icon on the D-Bus session bus. The streaming operators marshal a pixmap as a
 * structure of width, height and bytes, and a tooltip as icon name, pixmap list, title and text.
 * The item keeps the icon pixmaps and tooltip text. Its StatusNotifierAdaptor child exports them
 * as properties and turns the host's click and menu calls into the item's signals. The adaptor
 * relays NewIcon and NewToolTip as D-Bus signals so hosts read the properties again. The
 * constructor creates the adaptor before Register exports the object.
 */
#include "StatusNotifierItem.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QImage>
#include <QtEndian>
#include <unistd.h>

// The field order here must match operator>> so that both sides agree on the structure.
QDBusArgument& operator<<(QDBusArgument& argument, const SniPixmap& pixmap) {
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.argb;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SniPixmap& pixmap) {
    argument.beginStructure();
    argument >> pixmap.width >> pixmap.height >> pixmap.argb;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const SniToolTip& tip) {
    argument.beginStructure();
    argument << tip.iconName << tip.icon << tip.title << tip.text;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SniToolTip& tip) {
    argument.beginStructure();
    argument >> tip.iconName >> tip.icon >> tip.title >> tip.text;
    argument.endStructure();
    return argument;
}

StatusNotifierItem::StatusNotifierItem(QObject* parent) : QObject(parent) {
    // The custom types must be known to the D-Bus type system before any property of these types
    // is read.
    qDBusRegisterMetaType<SniPixmap>();
    qDBusRegisterMetaType<SniPixmaps>();
    qDBusRegisterMetaType<SniToolTip>();
    // Parented to this item, the adaptor lives and dies with it.
    new StatusNotifierAdaptor(this);
    // The process id keeps the bus names of two running copies apart.
    service_ = QStringLiteral("org.kde.StatusNotifierItem-%1-2").arg(::getpid());
}

void StatusNotifierItem::Register() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // ExportAdaptors exposes the adaptor's interface, not this object's own signals and slots.
    bus.registerObject(QStringLiteral("/StatusNotifierItem"), this,
                       QDBusConnection::ExportAdaptors);
    bus.registerService(service_);
    const QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.kde.StatusNotifierWatcher"),
                                       QStringLiteral("/StatusNotifierWatcher"),
                                       QStringLiteral("org.kde.StatusNotifierWatcher"),
                                       QStringLiteral("RegisterStatusNotifierItem"))
        << service_;
    // Asynchronous and unwatched: Register returns at once even when no watcher is on the bus.
    bus.asyncCall(call);
}

void StatusNotifierItem::SetIcon(const QIcon& icon) {
    pixmaps_.clear();
    for (const int side : {16, 22, 32, 48, 64}) {
        const QImage image =
            icon.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
        SniPixmap pixmap{image.width(), image.height(), {}};
        // Four bytes per pixel: a 16 by 16 image gives 1024 bytes.
        pixmap.argb.resize(static_cast<qsizetype>(image.width()) * image.height() * 4);
        auto* out = reinterpret_cast<quint32*>(pixmap.argb.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                *out++ = qToBigEndian(row[x]);
            }
        }
        pixmaps_.append(pixmap);
    }
    // The adaptor forwards this as its own NewIcon signal.
    emit NewIcon();
}

void StatusNotifierItem::SetToolTip(const QString& markup) {
    toolTip_ = markup;
    emit NewToolTip();
}

StatusNotifierAdaptor::StatusNotifierAdaptor(StatusNotifierItem* item)
    : QDBusAbstractAdaptor(item), item_(item) {
    connect(item, &StatusNotifierItem::NewIcon, this, &StatusNotifierAdaptor::NewIcon);
    connect(item, &StatusNotifierItem::NewToolTip, this, &StatusNotifierAdaptor::NewToolTip);
}

// The coordinates are ignored; primary and secondary activation both emit Activated.
void StatusNotifierAdaptor::Activate(int, int) {
    emit item_->Activated();
}

void StatusNotifierAdaptor::SecondaryActivate(int, int) {
    emit item_->Activated();
}

// The screen position at which the host wants the menu.
void StatusNotifierAdaptor::ContextMenu(int x, int y) {
    emit item_->ContextMenuWanted(QPoint(x, y));
}

// A StatusNotifierItem of the program's own on the session bus (the tray icon of KDE Plasma,
// GNOME's AppIndicator extension, XFCE and the Wayland panels), for a panel whose host appeared
// after the program started: Qt decides once, at its first look, whether its tray icons go to
// such a host, and then keeps to an XEmbed tray that is not there. Icon, tooltip, a click
// (Activated) and the context menu (ContextMenuWanted); no D-Bus menu.
//
// User-interface thread only.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QIcon>
#include <QObject>
#include <QPoint>

struct SniPixmap {
    int width = 0;
    int height = 0;
    QByteArray argb; // 32-bit ARGB pixels in network byte order
};
using SniPixmaps = QList<SniPixmap>;
struct SniToolTip {
    QString iconName;
    SniPixmaps icon;
    QString title;
    QString text;
};
Q_DECLARE_METATYPE(SniPixmap)
Q_DECLARE_METATYPE(SniToolTip)

class StatusNotifierItem : public QObject {
    Q_OBJECT

  public:
    explicit StatusNotifierItem(QObject* parent);
    // Takes a bus name and tells the watcher about it (again, after a panel restarted).
    void Register();
    void SetIcon(const QIcon& icon);
    // `markup`: the tooltip as hosts render it (escaped text).
    void SetToolTip(const QString& markup);

    SniPixmaps Pixmaps() const { return pixmaps_; }
    SniToolTip ToolTip() const { return {{}, {}, QStringLiteral("Vellomir"), toolTip_}; }

  signals:
    void Activated();
    void ContextMenuWanted(QPoint where);
    void NewIcon();
    void NewToolTip();

  private:
    QString service_;
    SniPixmaps pixmaps_;
    QString toolTip_;
};

class StatusNotifierAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ Category)
    Q_PROPERTY(QString Id READ Id)
    Q_PROPERTY(QString Title READ Id)
    Q_PROPERTY(QString Status READ Status)
    Q_PROPERTY(QString IconName READ IconName)
    Q_PROPERTY(SniPixmaps IconPixmap READ IconPixmap)
    Q_PROPERTY(SniToolTip ToolTip READ ToolTip)
    Q_PROPERTY(bool ItemIsMenu READ ItemIsMenu)

  public:
    explicit StatusNotifierAdaptor(StatusNotifierItem* item);
    QString Category() const { return QStringLiteral("ApplicationStatus"); }
    QString Id() const { return QStringLiteral("Vellomir"); }
    QString Status() const { return QStringLiteral("Active"); }
    QString IconName() const { return {}; }
    SniPixmaps IconPixmap() const { return item_->Pixmaps(); }
    SniToolTip ToolTip() const { return item_->ToolTip(); }
    bool ItemIsMenu() const { return false; }

  public slots:
    void Activate(int x, int y);
    void SecondaryActivate(int x, int y);
    void ContextMenu(int x, int y);
    void Scroll(int, const QString&) {}

  signals:
    void NewIcon();
    void NewToolTip();

  private:
    StatusNotifierItem* item_;
};

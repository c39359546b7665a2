// Notifications through the desktop's notification service (org.freedesktop.Notifications on
// the session bus), which GNOME, KDE Plasma, XFCE and the Wayland desktops all provide, with or
// without a tray. Each carries the program's name and icon, a summary, a plain-text body and
// the action "ログを表示", whose choice is passed on as LogWanted.
//
// User-interface thread only. Nothing here waits for the service: Notify goes out as a
// one-way call, so a hung daemon never holds the window.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>

class DesktopNotifier : public QObject {
    Q_OBJECT

  public:
    explicit DesktopNotifier(QObject* parent);

    // Whether the service is there now (it may come and go while the program runs).
    bool Available() const;
    // Sends one notification; false when there is no service to take it.
    bool Notify(const QString& summary, const QString& body);

    // A body as the service shows it: `&`, `<` and `>` escaped (services render a subset of
    // markup, and server replies end up here), cut to the most characters a body may have.
    static QString PlainBody(const QString& text);

  signals:
    void LogWanted();

  private slots:
    void ActionInvoked(uint id, const QString& key);
    void NotifyAnswered(uint id);

  private:
    QSet<uint> shown_; // ids of our notifications the service gave back
};

"""Fake desktop services on a private session bus, for the process tests under Xvfb: a
notification daemon that records Notify calls, and (on the command "watcher") a
StatusNotifierWatcher that records the items that register. Commands on standard input:
"watcher", "activate" (a left click on the last item), "action ID" (the user chooses the log
action of notification ID). What it sees goes to standard output as JSON lines."""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
NOTIFY, WATCHER = "org.freedesktop.Notifications", "org.kde.StatusNotifierWatcher"


def say(**what):
    print(json.dumps(what, ensure_ascii=False), flush=True)


class Notifications(dbus.service.Object):
    count = 0

    @dbus.service.method(NOTIFY, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, _replaces, icon, summary, body, actions, hints, _timeout):
        self.count += 1
        say(notify=self.count, app=app, icon=icon, summary=summary, body=body,
            actions=list(actions), image="image-data" in hints)
        return self.count

    @dbus.service.method(NOTIFY, out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions"]

    @dbus.service.method(NOTIFY, out_signature="ssss")
    def GetServerInformation(self):
        return ["fake", "test", "1", "1.2"]

    @dbus.service.signal(NOTIFY, signature="us")
    def ActionInvoked(self, _id, _key):
        pass


class Watcher(dbus.service.Object):
    items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender):
        item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        self.items.append(item)
        say(item=item[0])
        self.StatusNotifierItemRegistered("".join(item))

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, _service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, _item):
        pass

    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, out_signature="s")
    def Introspect(self):  # Qt reads the properties only when introspection names them
        return (f'<node><interface name="{WATCHER}">'
                '<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>'
                '<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/>'
                '</method></interface></node>')

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, _interface, name):
        return self.GetAll(WATCHER)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, _interface):
        return {"IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0),
                "RegisteredStatusNotifierItems": dbus.Array(
                    ["".join(i) for i in self.items], signature="s")}


notifications = Notifications(bus, "/org/freedesktop/Notifications")
names = [dbus.service.BusName(NOTIFY, bus)]
watcher = Watcher(bus, "/StatusNotifierWatcher")


def command(_source, _condition):
    words = sys.stdin.readline().split()
    if not words:
        GLib.MainLoop().quit()
        sys.exit(0)
    if words[0] == "watcher":
        names.append(dbus.service.BusName(WATCHER, bus))
    elif words[0] == "activate":
        name, path = watcher.items[-1]
        bus.get_object(name, path).Activate(0, 0, dbus_interface="org.kde.StatusNotifierItem")
    elif words[0] == "action":
        notifications.ActionInvoked(dbus.UInt32(int(words[1])), "log")
    say(done=words[0])
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN, command)
say(ready=True)
GLib.MainLoop().run()

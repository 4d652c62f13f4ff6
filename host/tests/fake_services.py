#!/usr/bin/python3
"""D-Bus stand-ins for the host's tests, on private buses.

Session bus (--session ADDRESS): org.freedesktop.Notifications (with --notifications) and
org.kde.StatusNotifierWatcher (with --watcher), org.freedesktop.FileManager1 (with --filemanager).
System bus (--system ADDRESS):
org.freedesktop.login1 (with --logind). Each records what it was asked in a test interface,
org.pelvane.Test, whose methods return JSON and make the fakes send their signals.
Prints "ready" on stdout once every name is owned.
"""
import argparse
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

TEST = "org.pelvane.Test"


class Notifications(dbus.service.Object):
    IFACE = "org.freedesktop.Notifications"

    def __init__(self, bus, capabilities):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.capabilities = capabilities
        self.calls = []
        self.next_id = 100

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return self.capabilities

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "pelvane", "1", "1.2")

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire):
        if replaces_id:
            server_id = int(replaces_id)
        else:
            self.next_id += 1
            server_id = self.next_id
        self.calls.append({"call": "Notify", "app_name": str(app_name), "replaces_id": int(replaces_id),
                           "app_icon": str(app_icon), "summary": str(summary), "body": str(body),
                           "actions": [str(a) for a in actions],
                           "hints": {str(k): str(v) for k, v in hints.items()},
                           "expire": int(expire), "id": server_id})
        return server_id

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, server_id):
        self.calls.append({"call": "CloseNotification", "id": int(server_id)})

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, server_id, action):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, server_id, reason):
        pass

    @dbus.service.method(TEST, in_signature="", out_signature="s")
    def Calls(self):
        return json.dumps(self.calls)

    @dbus.service.method(TEST, in_signature="us", out_signature="")
    def Invoke(self, server_id, action):
        self.ActionInvoked(server_id, action)

    @dbus.service.method(TEST, in_signature="uu", out_signature="")
    def Close(self, server_id, reason):
        self.NotificationClosed(server_id, reason)


WATCHER_XML = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""


class Watcher(dbus.service.Object):
    IFACE = "org.kde.StatusNotifierWatcher"

    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    # Qt reads the properties through an introspected interface: without them listed, it
    # takes the watcher for absent and falls back to XEmbed.
    @dbus.service.method("org.freedesktop.DBus.Introspectable", in_signature="", out_signature="s")
    def Introspect(self):
        return WATCHER_XML

    def properties(self):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[str(name)]

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

    @dbus.service.method(IFACE, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append(str(service) if str(service).startswith(":") else "%s%s" % (sender, service))
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(TEST, in_signature="", out_signature="s")
    def Items(self):
        return json.dumps(self.items)


class FileManager(dbus.service.Object):
    IFACE = "org.freedesktop.FileManager1"

    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/FileManager1")
        self.calls = []

    @dbus.service.method(IFACE, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        self.calls.append({"call": "ShowItems", "uris": [str(u) for u in uris]})

    @dbus.service.method(IFACE, in_signature="ass", out_signature="")
    def ShowFolders(self, uris, startup_id):
        self.calls.append({"call": "ShowFolders", "uris": [str(u) for u in uris]})

    @dbus.service.method(TEST, in_signature="", out_signature="s")
    def Calls(self):
        return json.dumps(self.calls)


class Login(dbus.service.Object):
    IFACE = "org.freedesktop.login1.Manager"

    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")

    @dbus.service.signal(IFACE, signature="b")
    def PrepareForSleep(self, start):
        pass

    @dbus.service.method(TEST, in_signature="b", out_signature="")
    def Sleep(self, start):
        self.PrepareForSleep(start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--session")
    parser.add_argument("--system")
    parser.add_argument("--notifications", action="store_true")
    parser.add_argument("--capabilities", default="body,body-markup,actions")
    parser.add_argument("--watcher", action="store_true")
    parser.add_argument("--logind", action="store_true")
    parser.add_argument("--filemanager", action="store_true")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    keep = []
    if args.session:
        session = dbus.bus.BusConnection(args.session)
        if args.notifications:
            keep.append(dbus.service.BusName("org.freedesktop.Notifications", session))
            keep.append(Notifications(session, [c for c in args.capabilities.split(",") if c]))
        if args.watcher:
            keep.append(dbus.service.BusName("org.kde.StatusNotifierWatcher", session))
            keep.append(Watcher(session))
        if args.filemanager:
            keep.append(dbus.service.BusName("org.freedesktop.FileManager1", session))
            keep.append(FileManager(session))
    if args.system:
        system = dbus.bus.BusConnection(args.system)
        if args.logind:
            keep.append(dbus.service.BusName("org.freedesktop.login1", system))
            keep.append(Login(system))
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())

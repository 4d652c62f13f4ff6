#!/usr/bin/python3
"""A settings portal on the session bus: org.freedesktop.appearance color-scheme, changed by
lines on stdin ("dark", "light", "none")."""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SCHEMES = {"none": 0, "dark": 1, "light": 2}


class Settings(dbus.service.Object):
    def __init__(self, bus, scheme):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.scheme = scheme

    def value(self):
        return dbus.UInt32(self.scheme)

    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        print("read", namespace, key, flush=True)
        if namespace == "org.freedesktop.appearance" and key == "color-scheme":
            # Read wraps the value once more, as the portal does.
            return dbus.types.Variant(self.value(), variant_level=1)
        raise dbus.exceptions.DBusException("org.freedesktop.portal.Error.NotFound", "no such setting")

    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", out_signature="v")
    def ReadOne(self, namespace, key):
        if namespace == "org.freedesktop.appearance" and key == "color-scheme":
            return self.value()
        raise dbus.exceptions.DBusException("org.freedesktop.portal.Error.NotFound", "no such setting")

    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="as", out_signature="a{sa{sv}}")
    def ReadAll(self, namespaces):
        return {"org.freedesktop.appearance": {"color-scheme": self.value()}}

    @dbus.service.signal("org.freedesktop.portal.Settings", signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    settings = Settings(bus, SCHEMES.get(sys.argv[1] if len(sys.argv) > 1 else "light", 2))
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    loop = GLib.MainLoop()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        word = line.strip()
        if word in SCHEMES:
            settings.scheme = SCHEMES[word]
            settings.SettingChanged("org.freedesktop.appearance", "color-scheme", settings.value())
            print("portal", word, flush=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    print("portal ready", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    main()

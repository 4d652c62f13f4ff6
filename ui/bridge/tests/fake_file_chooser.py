#!/usr/bin/python3
"""A desktop portal's file chooser on the session bus: org.freedesktop.portal.FileChooser
OpenFile answers with its Request object, whose Response signal then carries the URIs of the
files (or, for a folder, the folder) named on the command line. Each call is printed as one
JSON line; a line "cancel" on stdin makes the next answer a cancellation.

Usage: fake_file_chooser.py FOLDER FILE...
"""
import json
import pathlib
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PATH = "/org/freedesktop/portal/desktop"


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass

    @dbus.service.method("org.freedesktop.portal.Request", in_signature="", out_signature="")
    def Close(self):
        self.remove_from_connection()


class FileChooser(dbus.service.Object):
    def __init__(self, bus, folder, files):
        super().__init__(bus, PATH)
        self.bus = bus
        self.folder = folder
        self.files = files
        self.cancel_next = False

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender")
    def OpenFile(self, parent_window, title, options, sender=None):
        plain = {str(k): (bool(v) if isinstance(v, dbus.Boolean) else str(v)) for k, v in options.items()}
        print(json.dumps({"call": "OpenFile", "parent_window": str(parent_window), "title": str(title),
                          "options": plain}), flush=True)
        token = plain.get("handle_token", "t")
        path = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)
        request = Request(self.bus, path)
        directory = plain.get("directory", False)
        chosen = [self.folder] if directory else self.files
        uris = dbus.Array([pathlib.Path(p).as_uri() for p in chosen], signature="s")
        code = 1 if self.cancel_next else 0
        self.cancel_next = False
        results = {} if code else {"uris": uris}

        def answer():
            request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        GLib.timeout_add(50, answer)
        return dbus.ObjectPath(path)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    chooser = FileChooser(bus, sys.argv[1], sys.argv[2:])
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    loop = GLib.MainLoop()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        if line.strip() == "cancel":
            chooser.cancel_next = True
            print("cancel armed", flush=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    print("portal ready", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    main()

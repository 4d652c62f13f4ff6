#!/usr/bin/python3
"""pelvane-host-probe end to end: the desktop channel, the window's life, the tray and the
notifications, under a private Xvfb with private D-Bus buses.

Usage: probe_test.py SUITE PROBE   (SUITE: desktop, lifecycle, notifications, network, instance,
                                    languages)
"""
import json
import os
import shutil
import stat
import subprocess
import sys
import time

from probe_harness import WAIT, Environment, Probe, error, need, reply, run, wait_until

FAMILY = "\U0001F468\u200D\U0001F469\u200D\U0001F467"  # one grapheme, five code points


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def expect(actual, expected, what):
    check(actual == expected, "%s: expected %r, got %r" % (what, expected, actual))


def make_bundle(folder, short_version="2.5.1", build="42", helper=None):
    os.makedirs(os.path.join(folder, "bin"))
    with open(os.path.join(folder, "bundle-info"), "w") as f:
        f.write("identifier=io.example.pelvane\nversion=%s\n" % build)
        if short_version is not None:
            f.write("short_version=%s\n" % short_version)
        f.write("executable=pelvane\n")
    if helper is not None:
        os.makedirs(os.path.join(folder, "libexec"))
        path = os.path.join(folder, "libexec", "pelvane-update")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + helper + "\n")
        os.chmod(path, 0o755)


def desktop(program):
    env = Environment()
    try:
        probe = Probe(program, env)
        try:
            desktop_calls(probe, env)
            drops(probe)
            receive_folders(probe, env)
            tray(probe, env)
            bad_lines(probe)
        finally:
            probe.close()
        bundles(program, env)
    finally:
        env.close()


def desktop_calls(probe, env):
    version = reply(probe.call("applicationVersion"))
    expect(sorted(version), sorted(["version", "build", "appStoreReceipt", "updaterHelper", "osVersion", "model",
                                    "arch"]), "version keys")
    expect((version["version"], version["build"], version["appStoreReceipt"], version["updaterHelper"]),
           ("0.1.0", "1", "false", "false"), "version outside a bundle")
    check(version["osVersion"].startswith("Linux ") and version["osVersion"].count(".") == 2, version["osVersion"])
    check(version["arch"] in ("x86_64", "arm64"), version["arch"])

    folder = os.path.join(env.tmp, "received")
    os.mkdir(folder)
    a_file = os.path.join(folder, "a.txt")
    with open(a_file, "w") as f:
        f.write("a")
    sources = [os.path.join(env.tmp, "s%d" % i) for i in range(1000)]
    for path in sources[:3]:
        open(path, "w").close()

    # name, method, args, expected: ("reply", value) | ("error", code) | ("notImplemented",)
    table = [
        ("review", "requestInAppReview", None, ("reply", True)),
        ("network help", "openNetworkHelp", None, ("reply", None)),
        ("configure without arguments", "configure", None, ("error", "invalid_directory")),
        ("configure with an empty folder", "configure", {"receiveDirectory": ""}, ("error", "invalid_directory")),
        ("configure with a number", "configure", {"receiveDirectory": 5}, ("error", "invalid_directory")),
        ("configure with a list", "configure", [folder], ("error", "invalid_directory")),
        ("title of 64 graphemes", "setWindowTitle", {"title": FAMILY * 64}, ("reply", None)),
        ("title of 65 graphemes", "setWindowTitle", {"title": FAMILY * 65}, ("error", "invalid_title")),
        ("empty title", "setWindowTitle", {"title": ""}, ("error", "invalid_title")),
        ("title as a number", "setWindowTitle", {"title": 64}, ("error", "invalid_title")),
        ("title as a double", "setWindowTitle", {"title": 6.4}, ("error", "invalid_title")),
        ("notification id of 129", "showIncomingNotification",
         {"id": "x" * 129, "title": "t", "body": "b"}, ("error", "invalid_notification")),
        ("notification with an empty body", "showIncomingNotification",
         {"id": "x", "title": "t", "body": ""}, ("error", "invalid_notification")),
        ("notification without a title", "showIncomingNotification",
         {"id": "x", "body": "b"}, ("error", "invalid_notification")),
        ("notification id of 128 graphemes", "showIncomingNotification",
         {"id": FAMILY * 128, "title": "t", "body": "b"}, ("reply", None)),
        ("cancel without arguments", "cancelIncomingNotification", None, ("reply", None)),
        ("cancel with a number", "cancelIncomingNotification", {"id": 3}, ("reply", None)),
        ("1001 sources", "bookmarkSendSources", {"paths": sources + ["/x"]}, ("error", "invalid_sources")),
        ("a source that is a number", "bookmarkSendSources", {"paths": [sources[0], 7]}, ("error", "invalid_sources")),
        ("sources missing", "bookmarkSendSources", {"other": []}, ("error", "invalid_sources")),
        ("sources as bytes", "bookmarkSendSources", {"paths": {"$bytes": "AAE="}}, ("error", "invalid_sources")),
        ("1000 sources", "bookmarkSendSources", {"paths": sources}, ("reply", None)),
        ("restore sources", "restoreSendSources", None, ("reply", None)),
        ("open an empty folder", "openReceiveDirectory", {"path": ""}, ("error", "invalid_directory")),
        ("open a folder", "openReceiveDirectory", {"path": folder + "/."}, ("reply", None)),
        ("open a file", "openReceiveDirectory", {"path": a_file}, ("reply", None)),
        ("reveal an empty path", "revealPath", {"path": ""}, ("error", "invalid_path")),
        ("reveal a file", "revealPath", {"path": a_file}, ("reply", None)),
        ("update not staged", "applyUpdate", None, ("error", "not_staged")),
        ("unknown method", "openPlayStore", None, ("notImplemented",)),
        ("restore receive folders", "restoreReceiveDirectory", None, ("reply", None)),
    ]
    for name, method, args, expected in table:
        answer = probe.call(method, args)
        if expected[0] == "reply":
            check("reply" in answer and answer["reply"] == expected[1], "%s: %s" % (name, answer))
        elif expected[0] == "error":
            check("error" in answer and answer["error"] == {"code": expected[1], "message": "", "details": None},
                  "%s: %s" % (name, answer))
        else:
            check(answer.get("notImplemented") is True, "%s: %s" % (name, answer))

    expect(probe.probe("window")["title"], FAMILY * 64, "title after the valid call")
    store = os.path.join(env.support, "send-source-bookmarks")
    expect(len(os.listdir(store)), 3, "bookmarks of the sources that exist")
    expect(stat.S_IMODE(os.stat(store).st_mode), 0o700, "bookmark folder mode")
    # The folder is opened; the file is not (the opener would run it); the reveal without a
    # file manager on the bus opens the file's folder.
    wait_until(lambda: len(env.opened_paths()) >= 2, "the opener")
    time.sleep(0.5)
    expect(env.opened_paths(), ["file://" + folder, "file://" + folder], "opened")


def drops(probe):
    many = ["file:///tmp/f%d" % i for i in range(1001)]
    table = [
        ("1001 files", many, (True, False)),
        ("a web URL among files", ["file:///tmp/a", "https://example.org/b"], (True, False)),
        ("1000 files", many[:1000], (True, True)),
        ("dot segments", ["file:///tmp/x/../y/./z"], (True, True)),
    ]
    for name, uris, expected in table:
        answer = probe.probe("drop", {"uris": uris})
        expect((answer["entered"], answer["accepted"]), expected, name)
    answer = probe.probe("drop", {"uris": []})
    expect((answer["entered"], answer["accepted"]), (False, False), "no URI list")
    wait_until(lambda: len(probe.events("filesDropped")) >= 2, "two filesDropped events")
    time.sleep(0.3)
    events = probe.events("filesDropped")
    expect(len(events), 2, "filesDropped events")
    expect(events[0]["paths"], ["/tmp/f%d" % i for i in range(1000)], "1000 paths in order")
    expect(events[1], {"paths": ["/tmp/y/z"], "type": "filesDropped"}, "standardized path")


def receive_folders(probe, env):
    folder = os.path.join(env.tmp, "chosen")
    os.mkdir(folder)

    def choose(path):
        number = probe.identify()
        probe.send({"id": number, "channel": "pelvane/desktop", "method": "selectReceiveDirectory", "args": None})
        wait_until(lambda: probe.probe("dialog", {"path": path} if path else None)["dialog"], "the folder chooser")
        return probe.wait(lambda line: line.get("id") == number, "the chosen folder")

    expect(reply(choose(None)), None, "cancelled chooser")
    check(not os.path.exists(os.path.join(env.support, "host-settings.json")) or
          "receiveBookmarks" not in open(os.path.join(env.support, "host-settings.json")).read(),
          "a cancel stores nothing")
    expect(reply(choose(folder)), folder, "chosen folder")
    settings = os.path.join(env.support, "host-settings.json")
    stored = json.load(open(settings))["receiveBookmarks"]
    expect(list(stored), [folder], "stored folders")
    expect(sorted(stored[folder]), ["at", "dev", "ino"], "entry fields")
    expect(stat.S_IMODE(os.stat(settings).st_mode), 0o600, "settings mode")
    expect(reply(probe.call("restoreReceiveDirectory")), None, "restore")

    # A vanished folder is forgotten by the next restore; 33 stored entries are refused.
    os.rmdir(folder)
    expect(reply(probe.call("restoreReceiveDirectory")), None, "restore without the folder")
    expect(json.load(open(settings))["receiveBookmarks"], {}, "vanished folder dropped")
    entries = {os.path.join(env.tmp, "r%d" % i): {"dev": 1, "ino": i, "at": i} for i in range(33)}
    json.dump({"receiveBookmarks": entries}, open(settings, "w"))
    expect(error(probe.call("restoreReceiveDirectory")), "directory_denied", "33 entries, restore")
    expect(error(probe.call("selectReceiveDirectory")), "directory_denied", "33 entries, select")
    expect(len(json.load(open(settings))["receiveBookmarks"]), 33, "33 entries untouched")
    os.remove(settings)


def tray(probe, env):
    items = probe.probe("tray")
    expect(items["installed"], True, "tray installed")
    expect([item["key"] for item in items["items"]],
           ["tray.show", "tray.screenshot", "tray.openReceiveFolder", "separator", "tray.quit"], "tray keys")
    by_key = {item["key"]: item for item in items["items"]}
    expect(by_key["tray.quit"]["shortcut"], "Ctrl+Q", "quit shortcut")
    expect(by_key["tray.show"]["text"], "Show Pelvane", "English title")
    expect(by_key["tray.openReceiveFolder"]["enabled"], False, "receive folder before configure")
    before = len(env.opened_paths())
    probe.probe("trayAction", {"key": "tray.openReceiveFolder"})

    probe.probe("hotkeyChanged", {"key": "F5", "meta": True})
    by_key = {item["key"]: item for item in probe.probe("tray")["items"]}
    expect(by_key["tray.screenshot"]["shortcut"], "Meta+F5", "F5 with meta")
    probe.probe("hotkeyChanged", {"key": "K", "control": True, "shift": True})
    by_key = {item["key"]: item for item in probe.probe("tray")["items"]}
    expect(by_key["tray.screenshot"]["shortcut"], "Ctrl+Shift+K", "K with control and shift")
    probe.probe("hotkeyChanged", None)
    by_key = {item["key"]: item for item in probe.probe("tray")["items"]}
    expect(by_key["tray.screenshot"]["shortcut"], "", "hotkey removed")

    folder = os.path.join(env.tmp, "configured")
    os.mkdir(folder)
    expect(reply(probe.call("configure", {"receiveDirectory": folder, "listenerPort": 4242})), None, "configure")
    after = probe.probe("tray")
    expect(len(after["items"]), 5, "still one menu")
    by_key = {item["key"]: item for item in after["items"]}
    expect(by_key["tray.openReceiveFolder"]["enabled"], True, "receive folder after configure")
    expect(len(env.opened_paths()), before, "disabled entry opened nothing")
    probe.probe("trayAction", {"key": "tray.openReceiveFolder"})
    wait_until(lambda: len(env.opened_paths()) > before, "the receive folder opened")
    expect(env.opened_paths()[-1], "file://" + folder, "opened receive folder")


def bad_lines(probe):
    for text in ["not json", "[1,2]", '{"channel":"pelvane/desktop","method":"x"}', '{"id":1,"method":"x"}',
                 '{"id":2,"channel":"pelvane/desktop","method":"configure","args":{"$bytes":"***"}}',
                 '{"probe":"nothing"}', '{"id":3,"probe":"trayAction"}',
                 # Deep nesting is refused before parsing (a value this deep took the probe down).
                 '{"id":4,"channel":"pelvane/desktop","method":"configure","args":' + "[" * 50000 + "]" * 50000 + "}",
                 '{"id":5,"probe":"window","args":' + '{"a":' * 50000 + "1" + "}" * 50000 + "}",
                 "[" * 50000 + "]" * 50000,
                 '{"id":6,"channel":"pelvane/desktop","method":"configure","args":' + "[" * 2000 + "]" * 2000 + "}"]:
        count = len([line for line in probe.lines if "probeError" in line])
        probe.send_raw(text)
        probe.wait(lambda line, c=count: len([l for l in probe.lines if "probeError" in l]) > c, "probeError for " + text)
    # Still answering, with byte arguments too.
    expect(error(probe.call("configure", {"receiveDirectory": {"$bytes": "AAE="}})), "invalid_directory", "bytes")
    expect(reply(probe.call("requestInAppReview")), True, "after bad lines")


def bundles(program, env):
    table = [
        ("bundle with installer", dict(short_version="2.5.1", build="42", helper="exit 0"),
         {"version": "2.5.1", "build": "42", "updaterHelper": "true"}),
        ("bundle without installer", dict(short_version=None, build="7"),
         {"version": "", "build": "7", "updaterHelper": "false"}),
    ]
    for index, (name, fixture, expected) in enumerate(table):
        folder = os.path.join(env.tmp, "bundle%d" % index)
        make_bundle(folder, **fixture)
        environment = dict(env.env, PELVANE_SUPPORT_DIR=os.path.join(env.tmp, "support-b%d" % index))
        probe = Probe(program, env, ["--bundle", folder], environment)
        try:
            version = reply(probe.call("applicationVersion"))
            expect({key: version[key] for key in expected}, expected, name)
            expect(version["appStoreReceipt"], "false", name + " receipt")
        finally:
            probe.close()
    # A bundle-info the installer would refuse gives both values empty.
    folder = os.path.join(env.tmp, "bundle-bad")
    make_bundle(folder)
    with open(os.path.join(folder, "bundle-info"), "a") as f:
        f.write("version=43\n")
    probe = Probe(program, env, ["--bundle", folder], dict(env.env, PELVANE_SUPPORT_DIR=os.path.join(env.tmp, "sbad")))
    try:
        version = reply(probe.call("applicationVersion"))
        expect((version["version"], version["build"]), ("", ""), "unreadable bundle-info")
    finally:
        probe.close()


def lifecycle(program):
    env = Environment(fakes=("logind",))
    try:
        first = Probe(program, env)
        try:
            check(first.first["ready"] is True and first.first["pid"] == first.process.pid, first.first)
            check(isinstance(first.first["window"], int), first.first)
            window = first.probe("window")
            check(window["visible"] and not window["minimised"], window)
            geometry = window["geometry"]
            expect((geometry["x"], geometry["y"]), ((1280 - geometry["width"]) // 2, (800 - geometry["height"]) // 2),
                   "centred")

            first.probe("closeWindow")
            expect(first.probe("window")["visible"], False, "closed window hidden")
            second = Probe(program, env)
            expect(second.first, {"ready": False}, "second instance")
            expect(second.exit_code(), 0, "second instance exit")
            wait_until(lambda: first.probe("window")["visible"], "the window shown again")
            # A connection that says something else does nothing.
            import socket
            sockets = [name for name in os.listdir(env.runtime) if not name.endswith(".lock")]
            expect(len(sockets), 1, "one instance socket")
            first.probe("closeWindow")
            for junk in [b"shown", b"x" * 64, b""]:
                client = socket.socket(socket.AF_UNIX)
                client.connect(os.path.join(env.runtime, sockets[0]))
                client.sendall(junk)
                client.close()
            time.sleep(1)
            expect(first.probe("window")["visible"], False, "junk does not show the window")
            first.probe("showWindow")
            wait_until(lambda: first.probe("window")["visible"], "showWindow")

            # One "resumed" per wake, announced by logind.
            login = env.fake("system", "org.freedesktop.login1", "/org/freedesktop/login1")
            wait_until(lambda: first.probe("window") and True, "probe alive")
            login.Sleep(True)
            login.Sleep(False)
            first.wait(lambda line: line.get("args", {}).get("type") == "resumed", "resumed")
            login.Sleep(False)
            wait_until(lambda: len(first.events("resumed")) >= 2, "second resumed")
            time.sleep(0.5)
            expect(len(first.events("resumed")), 2, "one resumed per wake")

            first.terminate()
            quit_line = first.wait(lambda line: "quit" in line, "quit line")
            expect(quit_line, {"quit": {"handoff": "not_staged"}}, "SIGTERM quit")
            expect(first.exit_code(), 0, "exit after SIGTERM")
        finally:
            first.close()
        # Relaunched after the quit: a new primary instance.
        again = Probe(program, env)
        try:
            expect(again.first["ready"], True, "relaunch after quit")
            again.send({"probe": "quit"})
            expect(again.wait(lambda line: "quit" in line, "quit"), {"quit": {"handoff": "not_staged"}}, "probe quit")
            expect(again.exit_code(), 0, "exit after quit")
        finally:
            again.close()
        handoff(program, env)
    finally:
        env.close()


def handoff(program, env):
    work = os.path.join(env.support, "updates", "apply")
    os.makedirs(work, exist_ok=True)
    staged = os.path.join(work, "handoff")
    record = os.path.join(env.tmp, "installer-runs")

    # Outside a bundle there is no installer; with a bundle lacking one, neither.
    for name, args in [("outside a bundle", []), ("bundle without installer", ["--bundle", os.path.join(env.tmp, "b1")])]:
        if args:
            make_bundle(args[1])
        open(staged, "w").write("apply\n")
        probe = Probe(program, env, args)
        try:
            expect(error(probe.call("applyUpdate")), "unavailable", name)
            expect(probe.probe("window")["visible"], True, name + ": still running")
        finally:
            probe.close()

    # The installer stand-in takes the hand-off away as the real one does, and records its session
    # and environment.
    script = ('echo "$# $(ps -o sid= -p $$ | tr -d \' \') $$ $PELVANE_SUPPORT_DIR" >> %s; '
              'rm -f "$PELVANE_SUPPORT_DIR/updates/apply/handoff"' % record)
    bundle = os.path.join(env.tmp, "b2")
    make_bundle(bundle, helper=script)
    open(staged, "w").write("apply\n")
    probe = Probe(program, env, ["--bundle", bundle])
    try:
        expect(reply(probe.call("applyUpdate")), None, "hand-off")
        expect(probe.wait(lambda line: "quit" in line, "quit after the hand-off"), {"quit": {"handoff": None}},
               "the quit's own hand-off")
        expect(probe.exit_code(), 0, "exit after the hand-off")
    finally:
        probe.close()
    wait_until(lambda: os.path.exists(record) and open(record).read().endswith("\n"), "the installer's record")
    time.sleep(0.5)
    runs = open(record).read().splitlines()
    expect(len(runs), 1, "one installer")
    count, sid, pid, support = runs[0].split(" ")
    expect((count, sid, support), ("0", pid, env.support), "installer without arguments, own session, our environment")


def notifications(program):
    env = Environment(fakes=("notifications", "watcher", "filemanager"))
    try:
        probe = Probe(program, env)
        try:
            reveal(probe, env)
            notification_calls(probe, env)
        finally:
            probe.close()
    finally:
        env.close()
    no_server(program)


def reveal(probe, env):
    """With a file manager on the bus the item is shown there and nothing is opened."""
    manager = env.fake("session", "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1")
    item = os.path.join(env.tmp, "a file with spaces")
    open(item, "w").close()
    expect(reply(probe.call("revealPath", {"path": item})), None, "reveal")
    shown = wait_until(lambda: json.loads(str(manager.Calls())), "ShowItems")
    expect(shown, [{"call": "ShowItems", "uris": ["file://" + item.replace(" ", "%20")]}], "ShowItems")
    time.sleep(0.3)
    expect(env.opened_paths(), [], "nothing opened")


def notification_calls(probe, env):
    server = env.fake("session", "org.freedesktop.Notifications", "/org/freedesktop/Notifications")
    watcher = env.fake("session", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")

    def calls():
        return json.loads(str(server.Calls()))

    # The tray registered with the watcher (StatusNotifierItem, not XEmbed).
    wait_until(lambda: json.loads(str(watcher.Items())), "the tray item registered")
    expect(probe.probe("tray")["available"], True, "tray available")

    # The window is not in front: the probe's window is not active under a bare X server.
    probe.probe("closeWindow")
    title = "T" * 190 + FAMILY * 10
    body = "<b>&</b>" + "x" * 392
    expect(reply(probe.call("showIncomingNotification", {"id": "a", "title": title, "body": body})), None, "show")
    first = wait_until(lambda: [c for c in calls() if c["call"] == "Notify"], "Notify")[0]
    expect(first["summary"], "T" * 120, "title cut to 120")
    expect(first["body"], ("<b>&</b>" + "x" * 292).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;"),
           "body cut to 300 and escaped")
    expect((first["app_name"], first["replaces_id"], first["expire"]), ("Pelvane", 0, -1), "notify fields")
    expect(first["actions"], ["default", "Show Pelvane"], "actions")
    expect(first["hints"], {"x-pelvane-identifier": "incoming.a", "x-pelvane-thread": "pelvane.incoming",
                            "sound-name": "message-new-instant"}, "hints")

    # The same id again replaces its notification.
    probe.call("showIncomingNotification", {"id": "a", "title": "again", "body": "b"})
    again = wait_until(lambda: [c for c in calls() if c["call"] == "Notify"][1:], "second Notify")[0]
    expect((again["replaces_id"], again["id"]), (first["id"], first["id"]), "repeated id replaces")

    # 64 more distinct ids: the 65th closes the oldest ("a").
    for index in range(64):
        probe.send({"id": 5000 + index, "channel": "pelvane/desktop", "method": "showIncomingNotification",
                    "args": {"id": "n%d" % index, "title": "t", "body": "b"}})
    wait_until(lambda: len([c for c in calls() if c["call"] == "Notify"]) == 66, "66 Notify calls")
    closes = [c for c in calls() if c["call"] == "CloseNotification"]
    expect(closes, [{"call": "CloseNotification", "id": first["id"]}], "the oldest closed")

    # A withdrawal closes its notification; the server's NotificationClosed only forgets the id.
    notified = {c["hints"]["x-pelvane-identifier"]: c["id"] for c in calls() if c["call"] == "Notify"}
    probe.call("cancelIncomingNotification", {"id": "n0"})
    wait_until(lambda: {"call": "CloseNotification", "id": notified["incoming.n0"]} in calls(), "withdrawal")
    server.Close(notified["incoming.n1"], 2)
    time.sleep(0.3)
    probe.call("showIncomingNotification", {"id": "n1", "title": "t", "body": "b"})
    wait_until(lambda: len([c for c in calls() if c["call"] == "Notify"]) == 67, "Notify after closed")
    expect(calls()[-1]["replaces_id"], 0, "a closed notification is not replaced")

    # A click on one of ours brings the window back and withdraws every listed notification.
    before = len(calls())
    server.Invoke(notified["incoming.n5"], "default")
    wait_until(lambda: probe.probe("window")["visible"], "the window after the click")
    wait_until(lambda: len([c for c in calls()[before:] if c["call"] == "CloseNotification"]) == 63, "cleared")
    # A click on another application's notification does nothing.
    probe.probe("closeWindow")
    server.Invoke(99999, "default")
    time.sleep(0.5)
    expect(probe.probe("window")["visible"], False, "foreign click ignored")

    # Becoming the active application withdraws what is listed; in front, nothing is shown.
    probe.call("showIncomingNotification", {"id": "z1", "title": "t", "body": "b"})
    posted = wait_until(lambda: [c for c in calls() if c["call"] == "Notify" and
                                 c["hints"]["x-pelvane-identifier"] == "incoming.z1"], "z1 posted")[0]
    probe.probe("showWindow")
    wait_until(lambda: probe.probe("window")["visible"], "the window shown")
    subprocess.run(["xdotool", "windowfocus", "--sync", str(probe.first["window"])], env=env.env, check=True,
                   capture_output=True, timeout=WAIT)
    wait_until(lambda: probe.probe("window")["active"], "the window active")
    wait_until(lambda: {"call": "CloseNotification", "id": posted["id"]} in calls(), "cleared on activation")
    count = len(calls())
    expect(reply(probe.call("showIncomingNotification", {"id": "z2", "title": "t", "body": "b"})), None, "in front")
    time.sleep(0.5)
    expect(calls()[count:], [], "nothing shown in front")


def languages(program):
    """The host's texts in the UI's language: the system's (German here) until a language is
    chosen in Settings (Arabic), which reaches the tray and the notifications at once."""
    env = Environment(fakes=("notifications", "watcher"))
    env.env.update({"LANGUAGE": "de_DE", "LANG": "de_DE.UTF-8"})
    os.makedirs(env.support, 0o700, exist_ok=True)
    preference = os.path.join(env.support, "locale_preference")

    def choose(tag):
        # As Settings stores it: written beside, renamed over.
        with open(preference + ".tmp", "w") as f:
            f.write(tag)
        os.rename(preference + ".tmp", preference)

    german = {"tray.show": "Pelvane anzeigen", "tray.screenshot": "Bildschirmfoto aufnehmen",
              "tray.openReceiveFolder": "Empfangsordner öffnen", "tray.quit": "Pelvane beenden"}
    arabic = {"tray.show": "إظهار Pelvane", "tray.screenshot": "التقاط لقطة شاشة",
              "tray.openReceiveFolder": "فتح مجلد الاستلام", "tray.quit": "إنهاء Pelvane"}

    def texts():
        return {item["key"]: item["text"] for item in probe.probe("tray")["items"] if item["key"] != "separator"}

    try:
        probe = Probe(program, env)
        try:
            server = env.fake("session", "org.freedesktop.Notifications", "/org/freedesktop/Notifications")

            def last_action(notification_id):
                probe.call("showIncomingNotification", {"id": notification_id, "title": "t", "body": "b"})
                shown = wait_until(lambda: [c for c in json.loads(str(server.Calls())) if c["call"] == "Notify" and
                                            c["hints"]["x-pelvane-identifier"] == "incoming." + notification_id],
                                   "Notify " + notification_id)
                return shown[0]["actions"]

            probe.probe("closeWindow")
            expect(texts(), german, "tray in the system's language")
            expect(probe.probe("tray")["tooltip"], "Pelvane", "tooltip")
            expect(last_action("de"), ["default", "Pelvane anzeigen"], "notification action in German")

            choose("ar")
            wait_until(lambda: texts() == arabic, "the tray in Arabic without a restart")
            expect(last_action("ar"), ["default", "إظهار Pelvane"], "notification action in Arabic")

            choose("zh-Hant")
            wait_until(lambda: texts()["tray.quit"] == "結束 沛嵐", "the tray in Traditional Chinese")
            expect(probe.probe("tray")["tooltip"], "沛嵐", "tooltip in Traditional Chinese")

            # No choice any more: the system's language again.
            os.remove(preference)
            wait_until(lambda: texts() == german, "back to the system's language")
        finally:
            probe.close()
    finally:
        env.close()


def no_server(program):
    env = Environment()
    try:
        probe = Probe(program, env)
        try:
            probe.probe("closeWindow")
            expect(reply(probe.call("showIncomingNotification", {"id": "a", "title": "t", "body": "b"})), None,
                   "no server: still null")
            expect(reply(probe.call("cancelIncomingNotification", {"id": "a"})), None, "no server: cancel")
            expect(probe.probe("tray")["available"], False, "no tray host")
        finally:
            probe.close()
    finally:
        env.close()


def network(program):
    """The network watch in a namespace of its own: veth links, addresses and routes."""
    need(os.geteuid() == 0, "network namespaces need root")
    name = "pelvane-host-net-%d" % os.getpid()
    created = subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode == 0
    need(created, "cannot create a network namespace")
    env = None
    try:
        def ns(*command):
            subprocess.run(["ip", "netns", "exec", name] + list(command), check=True, capture_output=True)

        ns("ip", "link", "set", "lo", "up")
        # No automatic link-local addresses: they would arrive after duplicate detection, apart
        # from the burst that brought the link up.
        ns("sysctl", "-qw", "net.ipv6.conf.default.addr_gen_mode=1", "net.ipv6.conf.all.addr_gen_mode=1")
        env = Environment(display=False)
        probe = Probe(program, env, prefix=["ip", "netns", "exec", name])
        try:
            changes = lambda: len(probe.events("networkChanged"))

            def settle():
                # Quiet for 1.5 s after the last event (the quiet time is 0.3 s).
                last, since = changes(), time.monotonic()
                while time.monotonic() - since < 1.5:
                    time.sleep(0.1)
                    if changes() != last:
                        last, since = changes(), time.monotonic()
                return last

            expect(settle(), 0, "nothing at start")
            ns("ip", "link", "add", "pva", "type", "veth", "peer", "name", "pvb")
            ns("ip", "link", "set", "pva", "up")
            ns("ip", "link", "set", "pvb", "up")
            wait_until(changes, "an event for the new links")
            base = settle()

            # Each row's commands run from one batch, so they reach the kernel as one burst.
            table = [
                ("addresses and a default route in one burst",
                 ["addr add 10.77.0.1/24 dev pva", "addr add 10.77.0.9/24 dev pva",
                  "route add default via 10.77.0.2"], 1),
                ("a global IPv6 address", ["addr add 2001:db8::5/64 dev pva nodad"], 0),
                ("a unique-local IPv6 address", ["addr add fd00::5/64 dev pva nodad"], 0),
                ("a link-local IPv6 address", ["addr add fe80::5/64 dev pva nodad"], 1),
                ("the default route gone", ["route del default"], 1),
                ("an address on a link that is down",
                 ["link add pvc type veth peer name pvd", "addr add 10.78.0.1/24 dev pvc"], 0),
            ]
            for what, commands, expected in table:
                subprocess.run(["ip", "-netns", name, "-batch", "-"], input="\n".join(commands) + "\n", text=True,
                               check=True, capture_output=True)
                now = settle()
                expect(now - base, expected, what)
                base = now
        finally:
            probe.close()
    finally:
        if env:
            env.close()
        subprocess.run(["ip", "netns", "delete", name], capture_output=True)


def instance(program):
    """One instance per data folder without XDG_RUNTIME_DIR, whatever another account left in
    /tmp: the suite runs again in a mount namespace with a /tmp of its own (root)."""
    if os.environ.get("PELVANE_PRIVATE_TMP") != "1":
        need(os.geteuid() == 0 and shutil.which("unshare"), "a /tmp of its own needs root and unshare")
        need(subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0,
             "cannot create a mount namespace")
        here = os.path.dirname(os.path.abspath(__file__))
        inner = subprocess.run(["bash", os.path.join(here, "..", "..", "tests", "lib", "private_tmp.sh"),
                                sys.executable, os.path.abspath(__file__), "instance", os.path.abspath(program)],
                               env=dict(os.environ, PELVANE_PRIVATE_TMP="1"))
        need(inner.returncode != 77, "the suite skipped in its own /tmp")
        check(inner.returncode == 0, "the suite in its own /tmp: exit %d" % inner.returncode)
        return
    # Another account's folder where the old fallback put the instance socket.
    foreign = "/tmp/pelvane-runtime-%d" % os.getuid()
    os.mkdir(foreign, 0o755)
    os.chown(foreign, 65534, 65534)
    env = Environment(display=False)
    probes = []

    def start(environment=None):
        probes.append(Probe(program, env, env=environment))
        return probes[-1]

    try:
        del env.env["XDG_RUNTIME_DIR"]
        first = start()
        check(first.first["ready"] is True, first.first)
        first.probe("closeWindow")
        expect(first.probe("window")["visible"], False, "closed window hidden")
        second = start()
        expect(second.first, {"ready": False}, "second start on the same folder")
        expect(second.exit_code(), 0, "second start exit")
        wait_until(lambda: first.probe("window")["visible"], "the first shown by the second start")
        modes = {name: stat.S_IMODE(os.lstat(os.path.join(env.support, name)).st_mode)
                 for name in os.listdir(env.support)}
        expect({name: mode & 0o077 for name, mode in modes.items()},
               {name: 0 for name in modes}, "the data folder's entries are the owner's alone")
        expect(stat.S_IMODE(os.stat(env.support).st_mode), 0o700, "the data folder")
        first.close()

        # No socket can be made for the folder (its path is too long for one): the lock alone
        # keeps a second start out, and it says why.
        deep = os.path.join(env.tmp, "d" * 100, "support")
        alone = dict(env.env, PELVANE_SUPPORT_DIR=deep)
        first = start(alone)
        check(first.first["ready"] is True, first.first)
        second = start(alone)
        expect(second.first.get("ready"), False, "second start without a socket")
        check("did not answer" in second.first.get("failure", ""), second.first)
        expect(second.exit_code(), 1, "second start without a socket: exit")
        check(first.process.poll() is None and first.probe("window")["visible"], "the first runs on")
    finally:
        for probe in probes:
            probe.close()
        env.close()


if __name__ == "__main__":
    sys.exit(run({"desktop": desktop, "lifecycle": lifecycle, "notifications": notifications, "languages": languages,
                  "network": network, "instance": instance}))

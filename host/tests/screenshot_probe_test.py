#!/usr/bin/python3
"""Screenshots end to end through pelvane-host-probe under a private Xvfb: the channel
"pelvane/screenshot", the overlay driven by xdotool, the clipboard read with xclip, the root
window's picture set with ImageMagick, the tray entry and the global hotkey.

Usage: screenshot_probe_test.py SUITE PROBE   (SUITE: capture, hotkey, limits, displays)
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import time
import zlib

from probe_harness import WAIT, Environment, Probe, need, reply, run, wait_until

CHANNEL = "pelvane/screenshot"
# The toolbar below a selection (100, 100, 300, 200) on a 1280 x 800 display: its right edge on
# the selection's, 8 points below it; buttons 30 x 30 at y + 4, their x in the main bar.
TOOLBAR = (48, 308)
BUTTON_X = {"rectangle": 8, "ellipse": 40, "arrow": 72, "brush": 104, "mosaic": 136, "text": 168,
            "undo": 209, "save": 241, "cancel": 282, "confirm": 314}


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def expect(actual, expected, what):
    check(actual == expected, "%s: expected %r, got %r" % (what, expected, actual))


def button(name):
    return TOOLBAR[0] + BUTTON_X[name] + 15, TOOLBAR[1] + 4 + 15


def swatch(index):
    # The style bar (317 wide) right-aligned under the main bar, 44 below its top.
    return TOOLBAR[0] + 352 - 317 + 157 + 26 * index + 10, TOOLBAR[1] + 44 + 7 + 10


def pattern_pixel(x, y):
    return (x % 256, y % 256, (x // 256 * 40 + y // 256 * 60) % 256)


def set_root_pattern(env, width, height):
    """Paints the root window with a known picture (ImageMagick's display -window root)."""
    need(os.path.exists("/usr/bin/display"), "ImageMagick is not installed")
    path = os.path.join(env.tmp, "root.ppm")
    data = bytearray(width * height * 3)
    for y in range(height):
        for x in range(width):
            data[(y * width + x) * 3:(y * width + x) * 3 + 3] = bytes(pattern_pixel(x, y))
    with open(path, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (width, height))
        f.write(data)
    subprocess.run(["/usr/bin/display", "-window", "root", path], env=env.env, timeout=WAIT,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def decode_png(data):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG without interlacing."""
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
    width, height, depth, colour, _, _, interlace = header
    check(depth == 8 and colour in (2, 6) and interlace == 0, "unexpected PNG form %s" % (header,))
    step = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * step
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up = previous[i]
            corner = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append([tuple(line[x * step:x * step + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def crop_differences(rows, left, top):
    """Pixels of a decoded image that differ from the root pattern at (left, top)."""
    return sum(1 for y, row in enumerate(rows) for x, pixel in enumerate(row)
               if pixel != pattern_pixel(left + x, top + y))


class Screen:
    """xdotool and xclip on the test's display."""

    def __init__(self, env):
        need(shutil.which("xdotool"), "xdotool is not installed")
        self.env = env

    def xdotool(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env.env, check=True, timeout=WAIT)

    def overlay_windows(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Pelvane screenshot$"],
                               env=self.env.env, capture_output=True, text=True, timeout=WAIT)
        return found.stdout.split()

    def wait_overlay(self, count=1):
        return wait_until(lambda: len(self.overlay_windows()) >= count, "the overlay")

    def wait_no_overlay(self):
        wait_until(lambda: not self.overlay_windows(), "the overlay to close")

    def drag(self, start, end):
        # The pointer is moved off the start first: a move to where it already is never ends.
        self.xdotool("mousemove", start[0] + 1, start[1] + 1, "mousemove", start[0], start[1], "mousedown", 1,
                     "mousemove", (start[0] + end[0]) // 2, (start[1] + end[1]) // 2,
                     "mousemove", end[0], end[1], "mouseup", 1)

    def click(self, point, which=1):
        self.xdotool("mousemove", point[0] + 1, point[1] + 1, "mousemove", point[0], point[1], "click", which)

    def clipboard(self, kind="image/png"):
        need(shutil.which("xclip"), "xclip is not installed")
        out = subprocess.run(["xclip", "-selection", "clipboard", "-t", kind, "-o"], env=self.env.env,
                             capture_output=True, timeout=WAIT)
        return out.stdout if out.returncode == 0 else None


def start_capture(probe, args):
    number = probe.identify()
    probe.send({"id": number, "channel": CHANNEL, "method": "startCapture", "args": args})
    return number


def answer(probe, number):
    return reply(probe.wait(lambda line: line.get("id") == number and "probe" not in line, "capture answer"))


def select(screen, probe):
    """The selection (100, 100, 300, 200) by a drag; X delivers the next click after it."""
    screen.drag((100, 100), (400, 300))


def capture(program):
    env = Environment()
    try:
        set_root_pattern(env, 1280, 800)
        screen = Screen(env)
        probe = Probe(program, env)
        try:
            wait_until(lambda: probe.probe("window")["visible"], "the main window")
            staged_and_clipboard(probe, screen, env)
            annotations(probe, screen, env)
            save_dialog(probe, screen, env)
            cancels(probe, screen)
            quit_during_overlay(probe, screen)
        finally:
            probe.close()
    finally:
        env.close()


def staged_and_clipboard(probe, screen, env):
    stage = os.path.join(env.tmp, "stage", "deeper")
    number = start_capture(probe, {"hideMainWindow": True, "stageForSend": True, "stagingDir": stage})
    screen.wait_overlay()
    # The main window is hidden and left out of the picture: the region lies under it.
    check(not probe.probe("window")["visible"], "the main window hides during the capture")
    select(screen, probe)
    screen.xdotool("key", "Return")
    result = answer(probe, number)
    expect((result["status"], result["width"], result["height"]), ("captured", 300, 200), "the captured reply")
    expect(os.path.dirname(result["path"]), stage, "staged in the folder asked for")
    expect(len(result["displayName"]), 45, "the staged name's length")
    with open(result["path"], "rb") as f:
        staged = f.read()
    expect(result["size"], len(staged), "the staged size")
    check(not [n for n in os.listdir(stage) if n.endswith(".partial")], "no partial file left")
    width, height, rows = decode_png(staged)
    expect((width, height), (300, 200), "the staged image's size")
    expect(crop_differences(rows, 100, 100), 0, "pixels that differ from the root's crop")
    expect(screen.clipboard(), staged, "the clipboard's PNG")
    screen.wait_no_overlay()
    wait_until(lambda: probe.probe("window")["visible"], "the main window back")
    # Without a staging folder only the clipboard gets it.
    number = start_capture(probe, {"hideMainWindow": True, "stageForSend": True, "stagingDir": ""})
    screen.wait_overlay()
    select(screen, probe)
    screen.xdotool("key", "KP_Enter")
    expect(answer(probe, number), {"status": "captured", "width": 300, "height": 200}, "unstaged reply")


def annotations(probe, screen, env):
    number = start_capture(probe, {"hideMainWindow": True})
    screen.wait_overlay()
    select(screen, probe)
    screen.click(button("rectangle"))
    screen.click(swatch(2))  # blue for the rectangle tool, stored
    screen.drag((150, 150), (250, 250))
    screen.xdotool("key", "ctrl+z")  # undone: not in the result
    screen.drag((160, 170), (260, 270))
    screen.click(button("text"))
    screen.click((300, 200))
    screen.xdotool("type", "Hello")
    screen.click(button("confirm"))  # with the editor still open
    expect(answer(probe, number), {"status": "captured", "width": 300, "height": 200}, "annotated reply")
    width, height, rows = decode_png(screen.clipboard())
    blue = (59, 124, 246)
    edge = rows[120][60]  # the left edge at view x 160
    check(all(abs(a - b) <= 3 for a, b in zip(edge, blue)), "the rectangle's edge is blue: %s" % (edge,))
    expect(rows[100][50], pattern_pixel(150, 200), "the undone rectangle is gone")
    text = sum(1 for y in range(100, 130) for x in range(200, 260) if rows[y][x] != pattern_pixel(100 + x, 100 + y))
    check(text > 50, "the typed text is in the result (%d pixels)" % text)
    expect(probe.probe("styles")["styles"]["rectangle"], {"size": 3, "colorIndex": 2}, "the stored style")
    with open(os.path.join(env.support, "host-settings.json")) as f:
        stored = json.load(f)
    expect(stored["pelvane.screenshot.annotationStyles.v1"]["rectangle"], {"size": 3, "colorIndex": 2},
           "the style in the settings file")


def save_dialog(probe, screen, env):
    number = start_capture(probe, {"hideMainWindow": False})
    screen.wait_overlay()
    select(screen, probe)
    screen.click(button("save"))
    wait_until(lambda: probe.probe("modal")["modal"], "the save dialog")
    # Busy while the dialog is open.
    expect(answer(probe, start_capture(probe, {})), {"status": "busy"}, "a second capture")
    target = os.path.join(env.tmp, "saved-shot")
    probe.probe("dialog", {"path": target})
    result = answer(probe, number)
    expect(result, {"status": "saved", "path": target + ".png", "width": 300, "height": 200}, "saved reply")
    with open(target + ".png", "rb") as f:
        width, height, rows = decode_png(f.read())
    # The main window stayed: the picture holds it where it lies over the region.
    check(crop_differences(rows, 100, 100) > 0, "the main window is in a capture that keeps it")


def cancels(probe, screen):
    number = start_capture(probe, {})
    screen.wait_overlay()
    screen.xdotool("key", "Escape")
    expect(answer(probe, number), {"status": "cancelled"}, "Escape")
    screen.wait_no_overlay()
    number = start_capture(probe, {})
    screen.wait_overlay()
    screen.click((640, 700), 3)
    expect(answer(probe, number), {"status": "cancelled"}, "the right button")


def quit_during_overlay(probe, screen):
    number = start_capture(probe, {})
    screen.wait_overlay()
    probe.send({"probe": "quit"})
    expect(probe.exit_code(), 0, "the probe's exit")
    ids = [i for i, line in enumerate(probe.lines) if line.get("id") == number]
    quits = [i for i, line in enumerate(probe.lines) if "quit" in line]
    check(ids and quits and ids[0] < quits[0], "the capture is answered before the quit line: %s" % probe.lines[-4:])
    expect(probe.lines[ids[0]]["reply"], {"status": "cancelled"}, "the answer at quit")


def hotkey(program):
    env = Environment()
    try:
        screen = Screen(env)
        probe = Probe(program, env)
        try:
            def shortcut():
                items = probe.probe("tray")["items"]
                return [item.get("shortcut") for item in items if item["key"] == "tray.screenshot"][0]

            def opens_overlay(*keys):
                screen.xdotool("key", *keys)
                screen.wait_overlay()
                screen.xdotool("key", "Escape")
                screen.wait_no_overlay()

            table = [
                ("a letter with control and alt", {"key": "s", "control": True, "alt": True}, "ok"),
                ("a letter alone", {"key": "Q"}, "invalid"),
                ("shift is not enough", {"key": "A", "shift": True}, "invalid"),
                ("F13", {"key": "F13", "meta": True}, "invalid"),
                ("not a map", ["s"], "invalid"),
                ("meta not a Boolean", {"key": "A", "meta": 1}, "invalid"),
            ]
            for name, args, expected in table:
                expect(reply(probe.call("registerHotkey", args, CHANNEL)), expected, name)
            # "invalid" kept the registered one.
            expect(shortcut(), "Ctrl+Alt+S", "the tray's shortcut")
            opens_overlay("ctrl+alt+s")
            expect(reply(probe.call("registerHotkey", {"key": " f5 "}, CHANNEL)), "ok", "F5 without modifiers")
            expect(shortcut(), "F5", "the tray's shortcut for F5")
            opens_overlay("F5")
            # NumLock on: still the same hotkey.
            screen.xdotool("key", "Num_Lock")
            opens_overlay("F5")
            screen.xdotool("key", "Num_Lock")
            expect(reply(probe.call("unregisterHotkey", None, CHANNEL)), None, "unregister")
            expect(shortcut(), "", "no shortcut after unregistering")
            screen.xdotool("key", "F5")
            time.sleep(1)  # nothing may open; give it the chance to
            check(not screen.overlay_windows(), "the hotkey is gone")
            # The tray's entry opens the overlay too; a second one while it is open does nothing.
            probe.probe("trayAction", {"key": "tray.screenshot"})
            screen.wait_overlay()
            probe.probe("trayAction", {"key": "tray.screenshot"})
            time.sleep(0.5)
            expect(len(screen.overlay_windows()), 1, "one overlay")
            screen.xdotool("key", "Escape")
            screen.wait_no_overlay()
            expect(reply(probe.call("checkPermission", None, CHANNEL)), "granted", "permission")
            expect(reply(probe.call("requestPermission", None, CHANNEL)), True, "permission request")
            expect(reply(probe.call("openPermissionSettings", None, CHANNEL)), None, "settings")
            check(probe.call("somethingElse", None, CHANNEL).get("notImplemented"), "unknown method")
        finally:
            probe.close()
    finally:
        env.close()


def limits(program):
    env = Environment(screen="20000x120x24")
    try:
        screen = Screen(env)
        need(shutil.which("xclip"), "xclip is not installed")
        keeper = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet", "-i"], stdin=subprocess.PIPE,
                                  env=env.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        keeper.stdin.write(b"before")
        keeper.stdin.close()
        try:
            wait_until(lambda: screen.clipboard("UTF8_STRING") == b"before", "xclip to own the clipboard")
            probe = Probe(program, env)
            try:
                expect(probe.probe("screens")["screens"][0]["width"], 20000, "the wide screen")
                number = start_capture(probe, {})
                screen.wait_overlay()
                screen.click((5000, 60))  # no window there: the whole display
                screen.xdotool("key", "Return")
                expect(answer(probe, number), {"status": "too_large", "code": "image_dimensions_exceeded"},
                       "a 20000-wide capture")
                expect(screen.clipboard("UTF8_STRING"), b"before", "the clipboard untouched")
            finally:
                probe.close()
        finally:
            keeper.kill()
            keeper.wait()
    finally:
        env.close()


def displays(program):
    env = Environment()
    try:
        set_root_pattern(env, 1280, 800)
        screen = Screen(env)
        probe = Probe(program, env, args=["--test-displays", "640x800+0+0,640x800+640+0"])
        try:
            expect([(s["x"], s["width"]) for s in probe.probe("screens")["screens"]], [(0, 640), (640, 640)],
                   "the test displays")
            number = start_capture(probe, {"hideMainWindow": True})
            screen.wait_overlay(2)
            screen.drag((700, 100), (900, 250))  # on the second display
            screen.xdotool("key", "Return")
            expect(answer(probe, number), {"status": "captured", "width": 200, "height": 150}, "second display")
            width, height, rows = decode_png(screen.clipboard())
            expect(crop_differences(rows, 700, 100), 0, "the second display's crop")
        finally:
            probe.close()
    finally:
        env.close()


if __name__ == "__main__":
    sys.exit(run({"capture": capture, "hotkey": hotkey, "limits": limits, "displays": displays}))

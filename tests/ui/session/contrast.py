#!/usr/bin/python3
"""Measures contrast in a grabbed window against the shapes the window host printed.

  contrast.py IMAGE SHAPES [LABEL]

SHAPES holds the host's "shape KIND x,y,w,h enabled=N NAME TEXT" lines. For a text, the
background is the colour most of its box shows and the text the pixel farthest from it; for an
indicator (radio, check, switch), the background is what its corners show, outside the round
shape, and a radio's or check box's outline is read at the middle of its four sides (the
weakest counts); for a focus mark, what lies just outside it. The ratio is the WCAG contrast of the two
colours. Prints one line per shape, then "least LABEL text=R indicator=R"; exit 1 when an
enabled text is under 4.5:1 or an indicator under 3:1."""
import collections
import subprocess
import sys

TEXT_MIN = 4.5
INDICATOR_MIN = 3.0


def read_image(path):
    size = subprocess.run(["/usr/bin/identify", "-format", "%w %h", path], check=True, capture_output=True, text=True)
    width, height = (int(v) for v in size.stdout.split()[:2])
    raw = subprocess.run(["/usr/bin/convert", path, "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
    return width, height, raw


def luminance(rgb):
    def channel(c):
        c /= 255.0
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = rgb
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)


def ratio(a, b):
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


class Image:
    def __init__(self, path):
        self.width, self.height, self.raw = read_image(path)

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.raw[i:i + 3])

    def pixels(self, x, y, w, h):
        for yy in range(max(0, y), min(self.height, y + h)):
            for xx in range(max(0, x), min(self.width, x + w)):
                yield self.pixel(xx, yy)


def farthest(colours, background):
    best = 1.0
    for c in set(colours):
        best = max(best, ratio(c, background))
    return best


def measure(image, kind, x, y, w, h):
    if kind == "text":
        colours = list(image.pixels(x, y, w, h))
        background = collections.Counter(colours).most_common(1)[0][0]
        return farthest(colours, background)
    if kind in ("radio", "check", "switch"):
        corners = []
        for cx, cy in ((x, y), (x + w - 2, y), (x, y + h - 2), (x + w - 2, y + h - 2)):
            corners += list(image.pixels(cx, cy, 2, 2))
        background = collections.Counter(corners).most_common(1)[0][0]
        if kind == "switch":
            return farthest(list(image.pixels(x, y, w, h)), background)
        # The outline at the middle of each side, one pixel in: the weakest of the four, so that
        # something else drawn over one side cannot stand in for the outline.
        sides = ((x + 1, y + h // 2), (x + w - 2, y + h // 2), (x + w // 2, y + 1), (x + w // 2, y + h - 2))
        return min(ratio(image.pixel(sx, sy), background) for sx, sy in sides)
    # A focus mark: against what surrounds it, its own outermost band of three pixels.
    outside = list(image.pixels(x - 2, y - 2, w + 4, 2)) + list(image.pixels(x - 2, y + h, w + 4, 2)) \
        + list(image.pixels(x - 2, y, 2, h)) + list(image.pixels(x + w, y, 2, h))
    background = collections.Counter(outside).most_common(1)[0][0]
    band = list(image.pixels(x, y, w, 3)) + list(image.pixels(x, y + h - 3, w, 3)) \
        + list(image.pixels(x, y, 3, h)) + list(image.pixels(x + w - 3, y, 3, h))
    return farthest(band, background)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    image = Image(sys.argv[1])
    label = sys.argv[3] if len(sys.argv) > 3 else "-"
    least = {"text": None, "indicator": None}
    bad = 0
    with open(sys.argv[2], encoding="utf-8") as shapes:
        for line in shapes:
            parts = line.rstrip("\n").split(" ", 5)
            if len(parts) < 5 or parts[0] != "shape":
                continue
            kind, box, enabled = parts[1], parts[2], parts[3] == "enabled=1"
            name = parts[4]
            text = parts[5] if len(parts) > 5 else ""
            x, y, w, h = (int(v) for v in box.split(","))
            value = measure(image, kind, x, y, w, h)
            group = "text" if kind == "text" else "indicator"
            floor = TEXT_MIN if group == "text" else INDICATOR_MIN
            verdict = "ok"
            if not enabled:
                verdict = "disabled"
            elif value < floor:
                verdict = "LOW"
                bad += 1
            if enabled and (least[group] is None or value < least[group]):
                least[group] = value
            print(f"{verdict} {kind} {value:.2f} {box} {name} {text}")
    fmt = lambda v: "-" if v is None else f"{v:.2f}"
    print(f"least {label} text={fmt(least['text'])} indicator={fmt(least['indicator'])}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

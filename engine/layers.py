#!/usr/bin/env python3
"""The include direction of the engine's application layer.

    layers.py SOURCE_DIR [--print-upward]

Reads every git-tracked source and header under a layer's src/ and include/ folders (tests,
test helpers and the devtool are not library code), resolves each `#include "..."` line the
way the build does, and fails when it names a file of a higher layer, or a file of the bridge
definition that its layer may not use. Each failure prints
`file:line includes path (layer A -> higher layer B)`.

--print-upward prints today's upward includes as `file -> included path` and exits 0.

Exit status 0 with a one-line summary when nothing is wrong, 1 otherwise, 2 on bad usage.
Standard library only.
"""

import os
import re
import subprocess
import sys

# ---------------------------------------------------------------------------------------------
# The layers, bottom first: a file may include headers of its own layer and of the layers
# below it. Each layer lists the path prefixes of its files (relative to the source folder);
# the longest matching prefix wins, here or in OUTSIDE (files of no layer).
LAYERS = [
    ("context", ["engine/pelvane-context/"]),
    ("links", ["engine/pelvane-links/"]),
    ("session", ["engine/pelvane-session/"]),
    ("receive", ["engine/pelvane-receive/"]),
    ("relay", ["engine/pelvane-relay/"]),
    ("dashboard", ["engine/pelvane-dashboard/"]),
    ("ffi", ["engine/pelvane-ffi/"]),
]

OUTSIDE = []

# The bridge definition (function list, records, codec) shared with the UI: below every layer,
# but only these layers may include it (None: all of it; else the headers named).
DEFINITION = "engine/pelvane-bridge-definition/"
DEFINITION_USERS = {
    "dashboard": ["records.hpp", "content.hpp"],  # the dashboard fills the records
    "ffi": None,
}
DEFINITION_NAME = "bridge definition"

# ---------------------------------------------------------------------------------------------

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE = re.compile(r"\.(c|cc|cpp|cxx|h|hh|hpp|hxx|inc|ipp)$")
NOT_LIBRARY = re.compile(r"(^|/)(tests?|testing|devtool)/")


def tracked_files(root):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z"], capture_output=True, check=True)
        files = [p for p in out.stdout.decode("utf-8", "replace").split("\0") if p]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = [d for d in dirnames if not d.startswith(".") and not d.startswith("build")]
            files += [os.path.relpath(os.path.join(dirpath, n), root) for n in filenames]
    return sorted(f for f in files if os.path.isfile(os.path.join(root, f)))


def layer_of(path):
    """The layer of a file (a name from LAYERS, DEFINITION_NAME) or None."""
    if path.startswith(DEFINITION):
        return DEFINITION_NAME
    best, found = -1, None
    for name, prefixes in LAYERS:
        for prefix in prefixes:
            if path.startswith(prefix) and len(prefix) > best:
                best, found = len(prefix), name
    for prefix in OUTSIDE:
        if path.startswith(prefix) and len(prefix) > best:
            best, found = len(prefix), None
    return found


def rank(layer):
    if layer == DEFINITION_NAME:
        return -1
    return [name for name, _ in LAYERS].index(layer)


def component_of(path):
    """The folder that holds a file's src/ or include/ folder, and whether the file is library
    code (under one of them)."""
    parts = path.split("/")
    for i, part in enumerate(parts[:-1]):
        if part in ("src", "include"):
            return "/".join(parts[:i]), True
    return os.path.dirname(path), False


class Resolver:
    """Beside the includer, then its component's src/ and include/, then every include/ folder
    of the tree (its own component first)."""

    def __init__(self, files):
        self.files = set(files)
        self.by_include_path = {}
        for path in files:
            parts = path.split("/")
            for i, part in enumerate(parts[:-1]):
                if part == "include":
                    self.by_include_path.setdefault("/".join(parts[i + 1:]), []).append(path)

    def resolve(self, includer, name):
        here = os.path.normpath(os.path.join(os.path.dirname(includer), name))
        if here in self.files:
            return here
        component, _ = component_of(includer)
        for folder in ("src", "include"):
            candidate = os.path.normpath(os.path.join(component, folder, name))
            if candidate in self.files:
                return candidate
        found = self.by_include_path.get(name, [])
        for candidate in found:
            if candidate.startswith(component + "/"):
                return candidate
        return found[0] if found else None


def upward_includes(root, files):
    """(file, line number, included text, layer, included layer) of every include that points
    upward or reaches the definition from a layer not allowed it; and the number of include
    lines checked."""
    resolver = Resolver(files)
    found, checked = [], 0
    for path in files:
        layer = layer_of(path)
        if layer is None or not SOURCE.search(path) or NOT_LIBRARY.search(path) or not component_of(path)[1]:
            continue
        try:
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                lines = f.read().split("\n")
        except OSError:
            continue
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            checked += 1
            target = resolver.resolve(path, match.group(1))
            other = layer_of(target) if target else None
            if other is None or other == layer or NOT_LIBRARY.search(target):
                continue
            if other == DEFINITION_NAME:
                allowed = layer in DEFINITION_USERS and (
                    DEFINITION_USERS[layer] is None or os.path.basename(target) in DEFINITION_USERS[layer])
                if not allowed:
                    found.append((path, number, match.group(1), layer, other))
            elif rank(other) > rank(layer):
                found.append((path, number, match.group(1), layer, other))
    return found, checked


def main(argv):
    args = argv[1:]
    print_upward, root = False, None
    while args:
        arg = args.pop(0)
        if arg == "--print-upward":
            print_upward = True
        elif root is None and not arg.startswith("--"):
            root = arg
        else:
            print(__doc__.strip(), file=sys.stderr)
            return 2
    if root is None:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = os.path.abspath(root)
    found, checked = upward_includes(root, tracked_files(root))

    if print_upward:
        for entry in sorted({"%s -> %s" % (path, name) for path, _, name, _, _ in found}):
            print(entry)
        return 0

    for path, number, name, layer, other in found:
        kind = "higher layer" if other != DEFINITION_NAME else "not allowed to"
        print("%s:%d includes %s (%s -> %s %s)" % (path, number, name, layer, kind, other))
    print("layers: %d, include lines checked: %d, upward: %d" % (len(LAYERS), checked, len(found)))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

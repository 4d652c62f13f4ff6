#!/usr/bin/python3
"""Reads and drives the window through AT-SPI, as assistive technology does.

  dump                          every object: role|name|description|states|x,y,w,h|value
  find ROLE NAME [SECONDS]      waits for an object of that role and exact name; prints its line
  press NAME [ROLE] [DESCRIPTION]   the press action of the first object with that name
                                (and role and description; "-" matches any), a shown one
                                first, else one scrolled out of view
  press-in ROLE NAME ITEM       the press action of ITEM inside the object ROLE NAME
  focused                       the innermost object with the keyboard focus
  reachable FILE                whether each shown text of FILE (lines 'text ["..."]', as the window
                                host prints them) is held by the name, description or text of
                                an object with a role; prints the ones that are not
  progress                      the values of the showing progress bars, one a line
Exit 0 when done, 1 when not found."""
import json
import os
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

APP = os.environ.get("PELVANE_A11Y_APP", "pelvane-ui-window-host")


def application():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == APP:
            return app
    return None


def walk(obj, depth=0):
    if obj is None or depth > 60:
        return
    yield obj
    try:
        count = obj.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = obj.get_child_at_index(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def states(obj):
    try:
        s = obj.get_state_set()
        return ",".join(sorted(Atspi.StateType(v).value_nick for v in range(Atspi.StateType.LAST_DEFINED) if s.contains(v)))
    except Exception:
        return ""


def line(obj):
    try:
        role = obj.get_role_name()
        name = obj.get_name() or ""
        description = obj.get_description() or ""
    except Exception:
        return None
    extents = ""
    try:
        e = obj.get_extents(Atspi.CoordType.SCREEN)
        extents = f"{e.x},{e.y},{e.width},{e.height}"
    except Exception:
        pass
    value = ""
    try:
        v = obj.get_value_iface()
        if v is not None:
            value = str(v.get_current_value())
    except Exception:
        pass
    text = ""
    try:
        t = obj.get_text_iface()
        if t is not None and not name:
            text = t.get_text(0, t.get_character_count())
    except Exception:
        pass
    return f"{role}|{name or text}|{description}|{states(obj)}|{extents}|{value}"


# Roles that say nothing of what an object is.
NO_ROLE = {"invalid", "unknown", "filler", "redundant object"}


def held_texts(app):
    out = []
    for obj in walk(app):
        try:
            if obj.get_role_name() in NO_ROLE:
                continue
            out += [obj.get_name() or "", obj.get_description() or ""]
            t = obj.get_text_iface()
            if t is not None:
                out.append(t.get_text(0, t.get_character_count()))
        except Exception:
            continue
    return [s.replace("\u200b", "") for s in out if s]


def reaches(held, shown):
    def holds(piece):
        return any(piece in h for h in held)
    if holds(shown):
        return True
    if "\u2026" not in shown:
        return False
    return all(holds(p.strip()) for p in shown.split("\u2026") if p.strip())


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    command = sys.argv[1]
    wait = float(os.environ.get("PELVANE_SESSION_WAIT", "20"))
    deadline = time.time() + (float(sys.argv[4]) if command == "find" and len(sys.argv) > 4 else wait)
    while True:
        app = application()
        if app is not None:
            break
        if time.time() > deadline:
            print("no application")
            return 1
        time.sleep(0.2)
    if command == "dump":
        for obj in walk(app):
            text = line(obj)
            if text:
                print(text)
        return 0
    if command == "find":
        role, name = sys.argv[2], sys.argv[3]
        while time.time() < deadline:
            for obj in walk(application() or app):
                try:
                    if obj.get_role_name() == role and obj.get_name() == name:
                        print(line(obj))
                        return 0
                except Exception:
                    continue
            time.sleep(0.2)
        print(f"not found: {role} {name}")
        return 1
    if command in ("press", "press-in"):
        if command == "press-in":
            scope = None
            for obj in walk(app):
                try:
                    if obj.get_role_name() == sys.argv[2] and obj.get_name() == sys.argv[3]:
                        scope = obj
                        break
                except Exception:
                    continue
            if scope is None:
                print(f"not found: {sys.argv[2]} {sys.argv[3]}")
                return 1
            name, role, description = sys.argv[4], None, None
        else:
            scope = app
            name = sys.argv[2]
            role = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] != "-" else None
            description = sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] != "-" else None
        # What is shown first; else an enabled one scrolled out of view (assistive technology
        # presses those too).
        for wanted in ("showing", "sensitive"):
            for obj in walk(scope):
                try:
                    if obj.get_name() != name or (role and obj.get_role_name() != role):
                        continue
                    if description and obj.get_description() != description:
                        continue
                    if wanted not in states(obj).split(","):
                        continue
                    actions = obj.get_action_iface()
                    if actions is None:
                        continue
                    for i in range(actions.get_n_actions()):
                        if actions.get_action_name(i) in ("press", "Press", "click", "toggle"):
                            actions.do_action(i)
                            print("pressed", line(obj))
                            return 0
                except Exception:
                    continue
        print(f"not pressed: {name}")
        return 1
    if command == "reachable":
        with open(sys.argv[2], encoding="utf-8") as f:
            shown = [json.loads(line[5:])[0] for line in f if line.startswith("text ")]
        held = held_texts(app)
        missing = [t for t in shown if not reaches(held, t)]
        for t in missing:
            print("unreachable:", t[:120])
        print(f"reachable {len(shown) - len(missing)} of {len(shown)}")
        return 1 if missing or not shown else 0
    if command == "progress":
        for obj in walk(app):
            try:
                if obj.get_role_name() == "progress bar" and "showing" in states(obj).split(","):
                    v = obj.get_value_iface()
                    print(v.get_current_value() if v is not None else "none")
            except Exception:
                continue
        return 0
    if command == "focused":
        # A focus scope (a dialog) is focused along with the control inside it: the deepest wins.
        found = None
        for obj in walk(app):
            if "focused" in states(obj).split(","):
                found = obj
                if len(sys.argv) > 2:
                    print("focused:", line(obj))
        if found is None:
            print("nothing focused")
            return 1
        print(line(found))
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())

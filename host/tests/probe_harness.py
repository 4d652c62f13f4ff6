"""Runs pelvane-host-probe under a private Xvfb with private D-Bus buses and talks JSON lines to it."""
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WAIT = 60  # seconds: generous, the machine may be loaded


class Skip(Exception):
    pass


def need(condition, why):
    if not condition:
        raise Skip(why)


def wait_until(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{type}</type>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
"""


class Environment:
    """A temp folder, Xvfb, a session and a system bus, fakes, and a fake opener on PATH."""

    def __init__(self, display=True, fakes=(), capabilities=None, screen="1280x800x24"):
        self.screen = screen
        self.processes = []
        self.tmp = tempfile.mkdtemp(prefix="pelvane-host-probe-%d-" % os.getpid())
        self.runtime = os.path.join(self.tmp, "run")
        os.mkdir(self.runtime, 0o700)
        self.support = os.path.join(self.tmp, "support")
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        self.opened = os.path.join(self.tmp, "opened")
        # QDesktopServices hands folders to xdg-open; this one records what it was given.
        with open(os.path.join(self.bin, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.opened)
        os.chmod(os.path.join(self.bin, "xdg-open"), 0o755)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("DBUS_", "XDG_", "QT_", "PELVANE_", "DISPLAY", "WAYLAND"))}
        self.env.update({"XDG_RUNTIME_DIR": self.runtime, "PELVANE_SUPPORT_DIR": self.support,
                         "HOME": self.tmp, "PATH": self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                         "QT_QPA_PLATFORM": "xcb" if display else "offscreen"})
        try:
            if display:
                self.start_xvfb()
            self.session = self.start_bus("session")
            self.system = self.start_bus("system")
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self.session
            self.env["DBUS_SYSTEM_BUS_ADDRESS"] = self.system
            if fakes:
                self.start_fakes(fakes, capabilities)
        except BaseException:
            self.close()
            raise

    def start_xvfb(self):
        need(shutil.which("Xvfb"), "Xvfb is not installed")
        read, write = os.pipe()
        process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", self.screen,
                                    "-nolisten", "tcp", "-noreset"], pass_fds=[write],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        self.processes.append(process)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        need(number, "Xvfb did not start")
        self.env["DISPLAY"] = ":" + number

    def start_bus(self, kind):
        need(shutil.which("dbus-daemon"), "dbus-daemon is not installed")
        path = os.path.join(self.tmp, kind + "-bus")
        config = os.path.join(self.tmp, kind + ".conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(type=kind, path=path))
        process = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.processes.append(process)
        address = process.stdout.readline().strip()
        need(address, "dbus-daemon did not start")
        return address

    def start_fakes(self, fakes, capabilities):
        args = [sys.executable, os.path.join(HERE, "fake_services.py"), "--session", self.session,
                "--system", self.system] + ["--" + f for f in fakes]
        if capabilities is not None:
            args += ["--capabilities", capabilities]
        process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        self.processes.append(process)
        assert process.stdout.readline().strip() == "ready", "the D-Bus fakes did not start"

    def fake(self, bus, name, path):
        import dbus
        connection = dbus.bus.BusConnection(self.session if bus == "session" else self.system)
        return dbus.Interface(connection.get_object(name, path), "org.pelvane.Test")

    def opened_paths(self):
        try:
            with open(self.opened) as f:
                return [line.rstrip("\n") for line in f]
        except FileNotFoundError:
            return []

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


class Probe:
    """One pelvane-host-probe process; every stdout line is parsed and kept."""

    def __init__(self, program, environment, args=(), env=None, prefix=()):
        self.lines = []
        self.condition = threading.Condition()
        self.next_id = 1000
        self.process = subprocess.Popen(list(prefix) + [program] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=env or environment.env, text=True, bufsize=1)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.first = self.wait(lambda line: "ready" in line, "the ready line")

    def read(self):
        for raw in self.process.stdout:
            try:
                line = json.loads(raw)
            except ValueError:
                line = {"unparsed": raw}
            with self.condition:
                self.lines.append(line)
                self.condition.notify_all()

    def wait(self, predicate, what, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self.condition:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError("probe: no %s; lines: %s" % (what, self.lines[-20:]))
                self.condition.wait(min(left, 0.5))

    def send_raw(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def send(self, message):
        self.send_raw(json.dumps(message))

    def identify(self):
        self.next_id += 1
        return self.next_id

    def call(self, method, args=None, channel="pelvane/desktop"):
        """The answer line of one call: {"reply"}, {"error"} or {"notImplemented"}."""
        number = self.identify()
        self.send({"id": number, "channel": channel, "method": method, "args": args})
        return self.wait(lambda line: line.get("id") == number and "probe" not in line, "answer to " + method)

    def probe(self, name, args=None):
        number = self.identify()
        message = {"id": number, "probe": name}
        if args is not None:
            message["args"] = args
        self.send(message)
        return self.wait(lambda line: line.get("id") == number, "probe answer " + name)

    def events(self, kind=None):
        with self.condition:
            found = [line["args"] for line in self.lines if line.get("invoke") == "event"]
        return [event for event in found if kind is None or event.get("type") == kind]

    def exit_code(self, timeout=WAIT):
        return self.process.wait(timeout)

    def terminate(self):
        self.process.send_signal(signal.SIGTERM)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def reply(answer):
    assert "reply" in answer, "expected a reply, got %s" % answer
    return answer["reply"]


def error(answer):
    assert "error" in answer, "expected an error, got %s" % answer
    return answer["error"]["code"]


def run(suites):
    """Runs the named suite: exit 0 passed, 1 failed, 77 skipped (a failure under CI=true)."""
    name, program = sys.argv[1], sys.argv[2]
    try:
        suites[name](program)
    except Skip as skip:
        if os.environ.get("CI") == "true":
            print("FAIL: cannot run under CI: %s" % skip)
            return 1
        print("SKIP: %s" % skip)
        return 77
    print("ok")
    return 0

"""The host's native services through pelvane-host-probe: discovery through avahi-daemon in
network namespaces (the engine tests' harness), and the clipboard against xclip under Xvfb."""
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import zlib

from probe_harness import Environment, Probe, Skip, need, reply, run, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.join(HERE, "..", "..", "engine", "testing", "netns_harness.sh")
DISCOVERY = "pelvane/native_discovery"
EVENTS = "pelvane/native_discovery/events"
CLIPBOARD = "pelvane/clipboard"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def expect(actual, expected, what):
    check(actual == expected, "%s: expected %r, got %r" % (what, expected, actual))


def fnv1a(text):
    value = 2166136261
    for byte in text.encode():
        value = ((value ^ byte) * 16777619) & 0xFFFFFFFF
    return "%08x" % value


def instance_of(device_id, name):
    return "Pelvane-%s-%s._pelvane._tcp.local." % (device_id[:8], fnv1a(name))


# --- discovery -------------------------------------------------------------------------------

class Harness:
    """netns_harness.sh in a bash of its own, fed one command line at a time, so its state
    (daemon pids, the namespaces) lives as long as the test; closing it runs its cleanup."""

    def __init__(self):
        need(os.geteuid() == 0, "network namespaces need root")
        self.shell = subprocess.Popen(
            ["bash", "-c", 'source "$0"; while IFS= read -r line; do eval "$line"; echo "__rc $?"; done', HARNESS],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)

    def run(self, command):
        """The command's output; fails on a non-zero status, skips when the harness gave up."""
        self.shell.stdin.write(command + "\n")
        self.shell.stdin.flush()
        output = []
        for line in self.shell.stdout:
            if line.startswith("__rc "):
                status = int(line.split()[1])
                check(status == 0, "harness: %s exited %d: %s" % (command, status, "".join(output)))
                return "".join(output)
            output.append(line)
        text = "".join(output)
        found = re.search(r"(?:SKIP|FAIL): harness: (.*)", text)
        if found:
            raise Skip(found.group(1))
        raise AssertionError("harness shell ended during %s: %s" % (command, text))

    def value(self, name):
        return self.run('echo "$%s"' % name).strip()

    def close(self):
        if self.shell.poll() is None:
            self.shell.stdin.close()
            try:
                self.shell.wait(60)
            except subprocess.TimeoutExpired:
                self.shell.kill()
                self.shell.wait()


class DiscoveryProbe(Probe):
    def __init__(self, program, harness, side, env):
        self.side = side
        environment = dict(env.env)
        environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=%s/%s/bus" % (harness.value("HARNESS_DIR"), side)
        namespace = harness.value("NS_" + side)
        super().__init__(program, env, env=environment, prefix=["ip", "netns", "exec", namespace])
        expect(reply(self.send_stream("listen")), None, "listen")

    def send_stream(self, verb):
        number = self.identify()
        self.send({"id": number, verb: EVENTS})
        return self.wait(lambda line: line.get("id") == number, verb)

    def call(self, method, args=None, channel=DISCOVERY):
        return super().call(method, args, channel)

    def stream(self):
        with self.condition:
            return [line for line in self.lines if line.get("stream") == EVENTS]

    def stream_events(self, kind=None):
        return [line["event"] for line in self.stream()
                if "event" in line and (kind is None or line["event"].get("type") == kind)]

    def stream_errors(self, code=None):
        return [line["error"] for line in self.stream() if "error" in line and (code is None or line["error"]["code"] == code)]

    def resolved(self, instance, after=0, predicate=lambda event: True):
        """The first "resolved" event for the instance past the first `after` stream lines."""
        def find():
            for line in self.stream()[after:]:
                event = line.get("event", {})
                if event.get("type") == "resolved" and event.get("instance") == instance and predicate(event):
                    return event
            return None
        return wait_until(find, "resolved " + instance)

    def state(self):
        return self.probe("discovery")


def browse_records(harness, side):
    """avahi-browse -rpt on a side: instance -> TXT strings of its resolved lines."""
    out = {}
    for line in harness.run("browse_once %s || true" % side).splitlines():
        fields = line.split(";")
        if len(fields) >= 10 and fields[0] == "=":
            name = re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), fields[3])
            out[name] = re.findall(r'"([^"]*)"', fields[9])
    return out


def interface_index(harness, side):
    namespace, interface = harness.value("NS_" + side), harness.value("IF_" + side)
    output = subprocess.run(["ip", "-n", namespace, "-o", "link", "show", interface], capture_output=True, text=True,
                            check=True).stdout
    return int(output.split(":")[0])


def enable_ipv6(harness):
    """Both daemons again with IPv6, once each link has its link-local address."""
    harness.run("stop_avahi A; stop_avahi B")
    harness.run('sed -i "s/^use-ipv6=no/use-ipv6=yes/" "$HARNESS_DIR"/A/avahi.conf "$HARNESS_DIR"/B/avahi.conf')
    for side in "AB":
        namespace, interface = harness.value("NS_" + side), harness.value("IF_" + side)

        def ready():
            shown = subprocess.run(["ip", "-n", namespace, "-6", "addr", "show", "dev", interface, "scope", "link"],
                                   capture_output=True, text=True).stdout
            return "fe80::" in shown and "tentative" not in shown
        wait_until(ready, "a link-local address on " + interface)


ALPHA = {"id": "a1b2c3d4e5f60718293a4b5c6d7e8f90", "name": "Alpha", "port": 40001, "capabilities": "tls,blake3"}
BRAVO = {"id": "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "name": "Bravo", "port": 40002,
         "capabilities": "tls,blake3,files-v1,platform-linux"}


def discovery(program):
    need(os.path.exists(HARNESS), "the namespace harness is missing")
    harness = Harness()
    environments = []
    probes = []
    try:
        harness.run("harness_setup")
        enable_ipv6(harness)
        harness.run("start_avahi B")
        addr_a, addr_b = harness.value("ADDR_A"), harness.value("ADDR_B")
        index_a = interface_index(harness, "A")

        def probe_in(side):
            env = Environment(display=False)
            environments.append(env)
            probe = DiscoveryProbe(program, harness, side, env)
            probes.append(probe)
            return probe

        # A daemon that starts after "start": nothing until it runs, then "ready" and the
        # publication (the recovery path).
        alpha = probe_in("A")
        expect(reply(alpha.call("start", ALPHA)), None, "start without a daemon")
        state = alpha.state()
        check(state["desired"]["name"] == "Alpha" and not state["clientRunning"] and not state["publishing"],
              "nothing runs without a daemon: %s" % state)
        expect(alpha.stream(), [], "no status without a daemon")
        harness.run("start_avahi A")
        alpha.wait(lambda line: line.get("event") == {"type": "status", "status": "ready"}, "ready")
        alpha_instance = instance_of(ALPHA["id"], "Alpha")
        self_event = alpha.resolved(alpha_instance)
        expect(self_event["id"], ALPHA["id"], "own id")
        expect(self_event["capabilities"], ["tls", "blake3"], "own capabilities")
        check(self_event["addresses"][0] == "%s:40001" % addr_a, "own IPv4 address first: %s" % self_event)

        # Two probes find each other (and themselves).
        bravo = probe_in("B")
        expect(reply(bravo.call("start", BRAVO)), None, "start B")
        bravo_instance = instance_of(BRAVO["id"], "Bravo")
        for probe, instance, device, address in ((alpha, bravo_instance, BRAVO, addr_b),
                                                 (bravo, alpha_instance, ALPHA, addr_a),
                                                 (bravo, bravo_instance, BRAVO, addr_b)):
            event = probe.resolved(instance)
            expect(event["name"], device["name"], "name of " + instance)
            expect(event["id"], device["id"], "id of " + instance)
            expect(event["capabilities"], device["capabilities"].split(","), "capabilities of " + instance)
            expect(event["addresses"][0], "%s:%d" % (address, device["port"]), "first address of " + instance)
            for text in event["addresses"][1:]:
                check(re.fullmatch(r"\[[0-9a-f:]+(%\d+)?\]:\d+", text), "an IPv6 address: %s" % text)
        check(len(bravo_instance) == len("Pelvane-0f1e2d3c-12345678._pelvane._tcp.local."), "instance length")
        records = wait_until(lambda: (lambda r: r if bravo_instance.split("._pelvane")[0] in r else None)(
            browse_records(harness, "A")), "Bravo in avahi-browse")
        txt = records[bravo_instance.split("._pelvane")[0]]
        expect([entry.split("=")[0] for entry in txt], ["v", "id", "name", "caps", "port"], "the five TXT keys")
        check("port=40002" in txt and "v=1" in txt and "caps=" + BRAVO["capabilities"] in txt, "TXT values %s" % txt)
        bravo.process.send_signal(signal.SIGKILL)
        bravo.process.wait()
        alpha.wait(lambda line: line.get("event") == {"type": "removed", "instance": bravo_instance}, "Bravo removed")

        adapter_states(alpha, harness)
        foreign_publications(alpha, harness, addr_b, index_a)
    finally:
        for probe in probes:
            probe.close()
        for env in environments:
            env.close()
        harness.close()


def adapter_states(alpha, harness):
    alpha_name = instance_of(ALPHA["id"], "Alpha").split("._pelvane")[0]
    invalid = [
        ("no arguments", None), ("a list", [1]), ("port 0", dict(ALPHA, port=0)), ("port 65536", dict(ALPHA, port=65536)),
        ("negative port", dict(ALPHA, port=-1)), ("port as text", dict(ALPHA, port="40001")),
        ("port as a double", dict(ALPHA, port=40001.0)), ("empty id", dict(ALPHA, id="")),
        ("empty name", dict(ALPHA, name="")), ("no capabilities", {k: v for k, v in ALPHA.items() if k != "capabilities"}),
        ("capabilities as a list", dict(ALPHA, capabilities=["tls"])), ("id as a number", dict(ALPHA, id=7)),
    ]
    for what, args in invalid:
        answer = alpha.call("start", args)
        expect(answer.get("error"), {"code": "invalid_configuration", "message": "Native discovery configuration is invalid",
                                     "details": None}, what)
    state = alpha.state()
    expect(state["desired"], ALPHA, "an invalid start changes nothing")
    check(state["publishing"] and state["browsing"], "still published and browsing: %s" % state)
    expect(alpha.call("bogus").get("notImplemented"), True, "unknown method")

    # "refresh" then "stop" before the restart is due: no browser.
    alpha.send({"id": alpha.identify(), "channel": DISCOVERY, "method": "refresh"})
    expect(reply(alpha.call("stop")), None, "stop")
    wait_until(lambda: alpha.state()["pendingRestarts"] == 0, "the delayed restart")
    state = alpha.state()
    check(not state["browsing"] and not state["publishing"] and state["desired"] is None, "stopped: %s" % state)
    wait_until(lambda: alpha_name not in browse_records(harness, "B"), "the publication withdrawn")

    # "refresh" alone restarts the browser after its delay; "renew" before "start" does nothing.
    expect(reply(alpha.call("renew")), None, "renew while stopped")
    expect(alpha.state()["browsing"], False, "renew while stopped starts nothing")
    count = len(alpha.stream_events("status"))
    expect(reply(alpha.call("start", ALPHA)), None, "start again")
    wait_until(lambda: len(alpha.stream_events("status")) > count, "ready again")
    expect(reply(alpha.call("refresh")), None, "refresh")
    wait_until(lambda: alpha.state()["pendingRestarts"] == 0, "the delayed restart")
    expect(alpha.state()["browsing"], True, "browsing again after the refresh")

    # Becoming the active application reports again.
    count = len(alpha.stream_events("status"))
    alpha.probe("activate")
    wait_until(lambda: len(alpha.stream_events("status")) > count, "ready on activation")
    expect(alpha.stream_events("status")[-1], {"type": "status", "status": "ready"}, "only ever ready")


FOREIGN = [
    # (instance, SRV port, TXT strings, host, expected capabilities or None when left out)
    ("Foreign v2", 701, ["v=2", "id=f1", "name=V2", "caps=tls", "port=701"], None, None),
    ("Foreign no id", 701, ["v=1", "name=N", "caps=", "port=701"], None, None),
    ("Foreign no name", 701, ["v=1", "id=f3", "caps=", "port=701"], None, None),
    ("Foreign port 0701", 701, ["v=1", "id=f4", "name=Zero", "caps=tls", "port=0701"], None, ["tls"]),
    ("Foreign port 702", 701, ["v=1", "id=f5", "name=P", "caps=tls", "port=702"], None, None),
    ("Foreign caps", 701, ["v=1", "id=f6", "name=C", "caps=tls,,blake3,", "port=701"], None, ["tls", "blake3"]),
    ("Foreign bytes", 701, ["v=1", "id=f7", b"name=\xff", "caps=", "port=701"], None, None),
    ("Foreign repeat", 701, ["v=1", "id=f9", "name=First", "name=Second", "port=701"], None, []),
    ("Foreign no host", 701, ["v=1", "id=f8", "name=H", "caps=", "port=701"], "pv-nowhere.local", None),
]


def bash_word(value):
    if isinstance(value, bytes):
        return "$'" + "".join("\\x%02x" % b for b in value) + "'"
    return shlex.quote(value)


def foreign_publications(alpha, harness, addr_b, index_a):
    start = len(alpha.stream())
    for name, port, txt, host, _ in FOREIGN:
        words = ["spawn_in_ns", "B", "avahi-publish-service"]
        if host:
            words += ["-H", host]
        words += [name, "_pelvane._tcp", str(port)] + txt
        harness.run(" ".join(bash_word(word) for word in words))
    keys = {name: "%s._pelvane._tcp.local." % name for name, *_ in FOREIGN}
    nohost = keys["Foreign no host"]

    def settled():
        state = alpha.state()
        return (set(keys.values()) <= set(state["tracked"]) and not state["resolving"]
                and state["failures"].get(nohost) == 1)
    wait_until(settled, "every foreign instance probed once")
    errors = alpha.stream_errors("discovery.resolve")
    check(errors and errors[0]["message"] == "Native discovery failed" and isinstance(
        errors[0]["details"].get("avahi_error"), int), "a resolve error with avahi_error: %s" % errors)
    resolved = {event["instance"] for event in alpha.stream_events("resolved")[0:]} & set(keys.values())
    expect(resolved, {keys[name] for name, *_, caps in FOREIGN if caps is not None}, "the instances reported")
    for name, *_, caps in FOREIGN:
        if caps is not None:
            expect(alpha.resolved(keys[name], after=start)["capabilities"], caps, name)
    expect(alpha.resolved(keys["Foreign repeat"], after=start)["name"], "First", "a repeated key's first value")

    # One renew: the second failure in a row removes the instance without an address, and both
    # protocols' addresses of a device come in one event, IPv4 first, the link-local one scoped.
    mark = len(alpha.stream())
    expect(reply(alpha.call("renew")), None, "renew")
    alpha.wait(lambda line: line.get("event") == {"type": "removed", "instance": nohost}, "the hostless one removed")
    event = alpha.resolved(keys["Foreign port 0701"], after=mark)
    expect(event["addresses"][0], "%s:701" % addr_b, "IPv4 first")
    check(any(re.fullmatch(r"\[fe80::[0-9a-f:]+%%%d\]:701" % index_a, text) for text in event["addresses"][1:]),
          "a link-local address with the interface index %d: %s" % (index_a, event["addresses"]))
    expect(len(set(event["addresses"])), len(event["addresses"]), "no duplicates")


# --- clipboard -------------------------------------------------------------------------------

def exif_orientation(value):
    """An APP1 segment with one IFD entry: Orientation (0x0112), SHORT."""
    tiff = b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", 1) + struct.pack("<HHIHH", 0x0112, 3, 1, value, 0)
    tiff += struct.pack("<I", 0)
    payload = b"Exif\x00\x00" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload


def solid_jpeg(width, height, rgb, orientation=None):
    """A baseline JPEG of one colour, written here: quantisation by 1, so each block is its DC
    term; one DC table of 4-bit codes and an AC table holding only end-of-block ("0"). After the
    first block of each component every difference is 0, so the scan is that block and zeros."""
    r, g, b = rgb
    ycc = (0.299 * r + 0.587 * g + 0.114 * b,
           128 - 0.168736 * r - 0.331264 * g + 0.5 * b,
           128 + 0.5 * r - 0.418688 * g - 0.081312 * b)

    def dc_bits(value):
        category = abs(value).bit_length()
        code = format(category, "04b")
        if category == 0:
            return code
        return code + format(value if value >= 0 else value + (1 << category) - 1, "0%db" % category)

    first = "".join(dc_bits(8 * (round(c) - 128)) + "0" for c in ycc)
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    bits = first + "0" * (15 * (blocks - 1))
    bits += "1" * (-len(bits) % 8)
    scan = int(bits, 2).to_bytes(len(bits) // 8, "big").replace(b"\xff", b"\xff\x00")

    def segment(marker, body):
        return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body

    out = b"\xff\xd8" + segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    if orientation is not None:
        out += exif_orientation(orientation)
    out += segment(0xDB, b"\x00" + b"\x01" * 64)
    out += segment(0xC0, struct.pack(">BHHB", 8, height, width, 3) + b"\x01\x11\x00\x02\x11\x00\x03\x11\x00")
    dc = bytes([0, 0, 0, 12] + [0] * 12) + bytes(range(12))
    ac = bytes([1] + [0] * 15) + b"\x00"
    out += segment(0xC4, b"\x00" + dc + b"\x10" + ac)
    out += segment(0xDA, b"\x03\x01\x00\x02\x00\x03\x00\x00\x3f\x00")
    return out + scan + b"\xff\xd9"


def png_bytes(width, height, rgb):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def rgb_tiff(width, height, rgb):
    """An uncompressed little-endian RGB TIFF with one strip."""
    pixels = bytes(rgb) * (width * height)
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 3, None), (259, 3, 1, 1), (262, 3, 1, 2),
               (273, 4, 1, None), (277, 3, 1, 3), (278, 4, 1, height), (279, 4, 1, len(pixels)), (284, 3, 1, 1)]
    ifd_size = 2 + 12 * len(entries) + 4
    bits_at = 8 + ifd_size
    pixels_at = bits_at + 6
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        if tag == 258:
            value = bits_at
        if tag == 273:
            value = pixels_at
        packed = struct.pack("<HH", value, 0) if kind == 3 and count == 1 else struct.pack("<I", value)
        ifd += struct.pack("<HHI", tag, kind, count) + packed
    ifd += struct.pack("<I", 0)
    return b"II*\x00" + struct.pack("<I", 8) + ifd + struct.pack("<HHH", 8, 8, 8) + pixels


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    check(header[:8] == b"\x89PNG\r\n\x1a\n", "%s is a PNG" % path)
    return struct.unpack(">II", header[16:24])


class Clipboard:
    """xclip as the other process owning the CLIPBOARD selection."""

    def __init__(self, env, probe):
        self.env = env
        self.probe = probe
        self.owner = None
        self.files = tempfile.mkdtemp(prefix="pelvane-clipboard-%d-" % os.getpid())

    def changes(self):
        with self.probe.condition:
            return sum(1 for line in self.probe.lines if line.get("clipboard") == "changed")

    def offer(self, target, data):
        """Once this returns, xclip owns the clipboard and the probe has seen the change."""
        path = os.path.join(self.files, "offer-%d" % self.changes())
        with open(path, "wb") as f:
            f.write(data)
        seen = self.changes()
        previous = self.owner
        self.owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", path],
                                      env=self.env.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, text=True)
        line = self.owner.stderr.readline()
        check("Waiting for selection requests" in line, "xclip did not start: %r" % line)
        if previous:
            # An xclip that loses the selection exits: the new one owns it now.
            previous.wait(60)
        wait_until(lambda: self.changes() > seen, "the probe to see the new clipboard owner")

    def read(self, target):
        return subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", target], env=self.env.env,
                              capture_output=True, timeout=60).stdout

    def release(self):
        if self.owner and self.owner.poll() is None:
            self.owner.kill()
            self.owner.wait()
        self.owner = None

    def close(self):
        self.release()
        shutil.rmtree(self.files, ignore_errors=True)


def clipboard(program):
    need(shutil.which("xclip"), "xclip is not installed")
    env = Environment(display=True)
    board = None
    probe = None
    try:
        probe = Probe(program, env)
        board = Clipboard(env, probe)
        staging = os.path.join(env.tmp, "staging", "deeper")

        def read_image():
            return reply(probe.call("readClipboardImage", {"stagingDir": staging}, channel=CLIPBOARD))

        def staged(answer, what):
            check(answer.get("status") == "ok", "%s: %s" % (what, answer))
            expect(os.path.dirname(answer["path"]), staging, what + ": folder")
            expect(os.path.basename(answer["path"]), answer["displayName"], what + ": name")
            check(re.fullmatch(r"Clipboard-\d{8}-\d{6}-\d{6}-[0-9a-f]{8}\.png", answer["displayName"]), what + ": pattern")
            expect(os.path.getsize(answer["path"]), answer["size"], what + ": size")
            return answer["path"]

        # Files: comments, dot segments, duplicates, other hosts and schemes.
        board.offer("text/uri-list", b"# copied\r\nfile:///tmp/a%20b\r\nfile://localhost/tmp/./x/../c\r\n"
                    b"file:///tmp/a%20b\r\nhttp://example.com/d\r\nfile://elsewhere/e\r\nfile:///tmp/c/\r\n")
        expect(read_image(), {"status": "files", "paths": ["/tmp/a b", "/tmp/c"]}, "file URLs")
        for count, expected in ((1000, "files"), (1001, "too_large")):
            board.offer("text/uri-list", "".join("file:///f/%d\r\n" % i for i in range(count)).encode())
            answer = read_image()
            expect(answer["status"], expected, "%d file URLs" % count)
            if expected == "files":
                expect(len(answer["paths"]), 1000, "1000 paths")
            else:
                expect(answer, {"status": "too_large", "code": "too_many_files"}, "1001 file URLs")

        # PNG: the limit is exact, a bad signature is not an image, nothing converted is none.
        limit = 32 * 1024 * 1024
        png = b"\x89PNG\r\n\x1a\n" + bytes(limit - 8)
        board.offer("image/png", png)
        path = staged(read_image(), "PNG of 32 MiB")
        with open(path, "rb") as f:
            check(f.read() == png, "the staged PNG holds the clipboard's bytes")
        board.offer("image/png", png + b"\x00")
        expect(read_image(), {"status": "too_large", "code": "image_too_large"}, "PNG one byte over")
        board.offer("image/png", b"GIF89a not a png")
        expect(read_image(), {"status": "error", "code": "invalid_image"}, "bad signature")
        board.offer("image/png", b"")
        expect(read_image(), {"status": "error", "code": "invalid_image"}, "an empty conversion")
        board.offer("UTF8_STRING", b"just text")
        expect(read_image(), {"status": "no_image"}, "only text")

        # JPEG and TIFF are transcoded: orientation, pixel limits before decoding.
        colour = (200, 60, 30)
        board.offer("image/jpeg", solid_jpeg(4000, 3000, colour, orientation=6))
        expect(png_size(staged(read_image(), "4000 x 3000 turned by 6")), (3000, 4000), "upright size")
        board.offer("image/jpeg", solid_jpeg(16384, 3906, colour))
        expect(png_size(staged(read_image(), "16,384 x 3,906")), (16384, 3906), "the largest accepted")
        board.offer("image/jpeg", solid_jpeg(16384, 3907, colour))
        expect(read_image(), {"status": "too_large", "code": "image_dimensions_exceeded"}, "16,384 x 3,907")
        board.offer("image/tiff", rgb_tiff(16385, 1, colour))
        expect(read_image(), {"status": "too_large", "code": "image_dimensions_exceeded"}, "16,385 x 1 TIFF")
        board.offer("image/tiff", rgb_tiff(3, 2, colour))
        expect(png_size(staged(read_image(), "small TIFF")), (3, 2), "TIFF size")
        board.offer("image/jpeg", b"\xff\xd8 not really")
        expect(read_image(), {"status": "error", "code": "invalid_image"}, "broken JPEG")

        # Bad arguments.
        for args in (None, {}, {"stagingDir": ""}, {"stagingDir": 5}):
            expect(reply(probe.call("readClipboardImage", args, channel=CLIPBOARD)),
                   {"status": "error", "code": "invalid_args"}, "readClipboardImage %r" % args)
        expect(probe.call("bogus", {}, channel=CLIPBOARD).get("notImplemented"), True, "unknown method")

        write_clipboard(probe, board, env)
        leftovers = [name for name in os.listdir(staging) if name.endswith(".partial")]
        expect(leftovers, [], "no partial files")
    finally:
        if probe:
            probe.close()
        if board:
            board.close()
        env.close()


def write_clipboard(probe, board, env):
    files = os.path.join(env.tmp, "files")
    os.mkdir(files)

    def file(name, data):
        path = os.path.join(files, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def write(args):
        return reply(probe.call("writeClipboard", args, channel=CLIPBOARD))

    board.release()
    megabyte = 1024 * 1024
    text = ("é" * (megabyte // 2)).encode()
    expect(write({"path": file("text", text), "isText": True}), "ok", "1 MiB of text")
    expect(board.read("UTF8_STRING"), text, "the text read back by xclip")
    os.symlink(os.path.join(files, "text"), os.path.join(files, "link"))
    os.mkfifo(os.path.join(files, "fifo"))
    failures = [
        ("1 MiB and one byte", {"path": file("big", b"a" * (megabyte + 1)), "isText": True}, "error:too_large"),
        ("an empty file", {"path": file("empty", b""), "isText": True}, "error:failed"),
        ("a directory", {"path": files, "isText": True}, "error:failed"),
        ("a symlink", {"path": os.path.join(files, "link"), "isText": True}, "error:failed"),
        ("a FIFO", {"path": os.path.join(files, "fifo"), "isText": True}, "error:failed"),
        ("not UTF-8", {"path": file("latin1", b"caf\xe9"), "isText": True}, "error:failed"),
        ("missing", {"path": os.path.join(files, "nothing"), "isText": False}, "error:failed"),
        ("isText as text", {"path": file("t2", b"x"), "isText": "true"}, "error:failed"),
        ("no isText", {"path": file("t3", b"x")}, "error:failed"),
        ("empty path", {"path": "", "isText": True}, "error:failed"),
        ("no arguments", None, "error:failed"),
        ("image over 32 MiB", {"path": file("huge", bytes(32 * megabyte + 1)), "isText": False}, "error:too_large"),
    ]
    for what, args, expected in failures:
        expect(write(args), expected, what)
    # None of those changed the clipboard.
    expect(board.read("UTF8_STRING"), text, "the text is still there")

    image = png_bytes(5, 4, (10, 200, 30))
    expect(write({"path": file("image.png", image), "isText": False}), "ok", "PNG bytes")
    expect(board.read("image/png"), image, "the PNG read back by xclip")
    targets = board.read("TARGETS").decode().split()
    check("image/png" in targets and "UTF8_STRING" not in targets, "only the image is offered: %s" % targets)
    # The probe's own clipboard: staged as it is.
    staging = os.path.join(env.tmp, "staging", "deeper")
    answer = reply(probe.call("readClipboardImage", {"stagingDir": staging}, channel=CLIPBOARD))
    expect(answer["status"], "ok", "reading our own PNG")
    with open(answer["path"], "rb") as f:
        expect(f.read(), image, "our own PNG staged unchanged")


if __name__ == "__main__":
    sys.exit(run({"discovery": discovery, "clipboard": clipboard}))

#!/usr/bin/env python3
"""A stand-in for the vendor's update, feedback and web service, for tests only.

HTTPS on 127.0.0.1 (certificate and key given), a port of its own; prints "port N" once it
listens, and stops when its standard input closes or after --lifetime seconds.

Every request is appended to --log as one JSON line: method, path, query, the headers the tests
look at, the raw body and, for the sealed update requests, the unsealed inner JSON text
("inner", as sent, so its key order shows) and whether its tag verified ("mac_ok").

What it answers is read from --control (a JSON object, re-read on every request) by path:
  {"/v1/update/notice.php": {"status": 200, "body": "..."}, ...}
  a rule may say "hang": true (read the request, never answer), "close": true (close at once);
  "/pkg/...": {"file": PATH, "mode": "range" | "ignore-range" | "416" | "extra-byte"},
  "/go/...": {"redirect": URL}.
Without a rule: "/help/index.php" and "/privacy/" serve a page echoing the query, other paths 404.
"""

import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

ARGS = None
LOG_LOCK = threading.Lock()


def keys():
    enc = hashlib.sha256((ARGS.enc_prefix + ARGS.label).encode()).digest()
    mac = hashlib.sha256((ARGS.mac_prefix + ARGS.label).encode()).digest()
    return enc, mac


def unseal(data):
    """The inner JSON text of {"Ver": 1, "Data": base64}, and whether the tag verified."""
    raw = base64.b64decode(data, validate=True)
    iv, ciphertext, tag = raw[:16], raw[16:-32], raw[-32:]
    enc, mac = keys()
    mac_ok = hmac.compare_digest(hmac.new(mac, iv + ciphertext, hashlib.sha256).digest(), tag)
    plain = subprocess.run(
        ["openssl", "enc", "-d", "-aes-256-cbc", "-K", enc.hex(), "-iv", iv.hex()],
        input=ciphertext, capture_output=True, check=True).stdout
    return plain.decode("utf-8"), mac_ok


def control():
    try:
        with open(ARGS.control, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def record(entry):
    with LOG_LOCK:
        with open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>{title}</title></head>
<body><p id="query">{query}</p><a id="away" href="https://example.invalid/away">away</a>
<a id="inside" href="/help/other.html">inside</a></body></html>"""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_one(self, method):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        entry = {"method": method, "path": url.path, "query": url.query,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body.decode("utf-8", "replace")}
        if url.path.startswith("/v1/update/"):
            try:
                outer = json.loads(body)
                entry["outer_keys"] = list(outer.keys())
                entry["inner"], entry["mac_ok"] = unseal(outer["Data"])
            except Exception as error:  # recorded for the test to see
                entry["unseal_error"] = str(error)
        record(entry)
        rule = control().get(url.path)
        if rule is None:
            rule = next((v for k, v in control().items() if k.endswith("*") and url.path.startswith(k[:-1])), None)
        if rule is None and url.path in ("/help/index.php", "/privacy/", "/help/other.html"):
            page = PAGE.format(title=url.path, query=url.query).encode()
            return self.reply(200, page, "text/html; charset=utf-8")
        if rule is None:
            return self.reply(404, b"")
        if rule.get("hang"):
            time.sleep(rule.get("seconds", ARGS.lifetime))
            self.close_connection = True
            return None
        if rule.get("close"):
            self.close_connection = True
            return None
        if "redirect" in rule:
            self.send_response(302)
            self.send_header("Location", rule["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        if "file" in rule:
            return self.serve_file(rule)
        return self.reply(rule.get("status", 200), rule.get("body", "").encode(),
                          rule.get("type", "application/json"))

    def serve_file(self, rule):
        with open(rule["file"], "rb") as f:
            data = f.read()
        mode = rule.get("mode", "range")
        wanted = self.headers.get("Range")
        if mode == "extra-byte":
            return self.reply(200, data + b"x", "application/zip")
        if wanted and mode == "416":
            return self.reply(416, b"", "application/zip")
        if wanted and mode == "range" and wanted.startswith("bytes=") and wanted.endswith("-"):
            start = int(wanted[6:-1])
            if start >= len(data):
                return self.reply(416, b"", "application/zip")
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
            self.send_header("Content-Type", "application/zip")
            self.send_header("Content-Length", str(len(data) - start))
            self.end_headers()
            self.stream(data[start:])
            return None
        return self.reply(200, data, "application/zip")

    def stream(self, data):
        view = memoryview(data)
        for offset in range(0, len(view), 1 << 20):
            self.wfile.write(view[offset:offset + (1 << 20)])

    def reply(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.stream(body)
        return None

    def do_POST(self):
        self.handle_one("POST")

    def do_GET(self):
        self.handle_one("GET")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("cert", "key", "control", "log", "label", "enc-prefix", "mac-prefix"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--lifetime", type=float, default=600)
    ARGS = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ARGS.cert, ARGS.key)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port %d" % server.server_address[1], flush=True)

    threading.Thread(target=server.serve_forever, daemon=True).start()
    deadline = time.monotonic() + ARGS.lifetime
    # Stops with the test: its standard input closes when the test ends, however it ends.
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    while not stop.is_set() and time.monotonic() < deadline:
        stop.wait(0.2)
    os._exit(0)


if __name__ == "__main__":
    main()

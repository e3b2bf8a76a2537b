#!/usr/bin/env python3
"""A stand-in for a node's HTTP API, for browser tests of the explorer page.

Serves the page at /explorer and canned answers at /health, /network and /accounts/<key> in the node's
JSON forms, on 127.0.0.1 with a port chosen by the system. The first line on standard output is
"PORT <n>". The test changes the canned answers and reads the log of requests through two control
routes that the page itself never calls:

    POST /__stub/state     JSON object whose keys replace those of the state ("slot", "health_status",
                           "network", "accounts": {lower-case 64-digit key: account object or raw text})
    GET  /__stub/requests  JSON array of [seconds since start, method, path] for every page request
"""

import argparse
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HEX_DIGITS = set("0123456789abcdefABCDEF")


def parse_hex_key(text):
    """The node's reading of a key text: any number of leading "0x", then exactly 64 hex digits."""
    while text.startswith("0x"):
        text = text[2:]
    raw = text.encode("utf-8")
    if len(raw) != 64 or any(chr(b) not in HEX_DIGITS for b in raw):
        return None
    return text.lower()


class Stub:
    def __init__(self, page):
        self.page = page
        self.lock = threading.Lock()
        self.started = time.monotonic()
        self.requests = []
        self.state = {
            "slot": 0,
            "health_status": 200,
            "network": {"local_address": "127.0.0.1:8001",
                        "local_coords": {"error": 1.0, "h": 0.0, "x": 0.0, "y": 0.0},
                        "peers": []},
            "accounts": {},
        }


def make_handler(stub):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body=b"", content_type=None):
            if isinstance(body, str):
                body = body.encode("utf-8")
            self.send_response(status)
            if content_type:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def json_reply(self, value):
            text = value if isinstance(value, str) else json.dumps(value, separators=(",", ":"))
            self.reply(200, text, "application/json")

        def do_POST(self):
            if self.path != "/__stub/state":
                return self.reply(404)
            length = int(self.headers.get("Content-Length", "0"))
            update = json.loads(self.rfile.read(length))
            with stub.lock:
                stub.state.update(update)
            self.reply(204)

        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            if path == "/__stub/requests":
                with stub.lock:
                    return self.json_reply(list(stub.requests))
            with stub.lock:
                stub.requests.append([time.monotonic() - stub.started, self.command, self.path])
                state = json.loads(json.dumps(stub.state))
            if path == "/explorer":
                return self.reply(200, stub.page, "text/html; charset=utf-8")
            if path == "/health":
                if state["health_status"] != 200:
                    return self.reply(state["health_status"], "unavailable", "text/plain; charset=utf-8")
                return self.json_reply({"slot": state["slot"], "status": "OK"})
            if path == "/network":
                return self.json_reply(state["network"])
            if path.startswith("/accounts/") and path.count("/") == 2 and len(path) > len("/accounts/"):
                segment = urllib.parse.unquote(path[len("/accounts/"):], errors="strict")
                key = parse_hex_key(segment)
                if key is None:
                    return self.reply(400, "Invalid pubkey hex format", "text/plain; charset=utf-8")
                account = state["accounts"].get(key)
                if account is None:
                    return self.reply(404, "Account not found", "text/plain; charset=utf-8")
                return self.json_reply(account)
            return self.reply(404)

        do_HEAD = do_GET

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--page", required=True, help="the explorer page to serve at /explorer")
    args = parser.parse_args()
    with open(args.page, "rb") as f:
        page = f.read()
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(Stub(page)))
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

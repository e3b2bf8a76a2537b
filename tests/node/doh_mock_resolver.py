#!/usr/bin/env python3
"""A DNS-over-HTTPS JSON resolver on 127.0.0.1, for tests of the node's real HTTPS client.

    doh_mock_resolver.py --dir DIR [--lifetime SECONDS]

Makes two throw-away self-signed certificates in DIR with the openssl command line and serves HTTPS on two
ports that the system picks:

    good  certificate for the IP address 127.0.0.1 (subjectAltName), the resolver proper
    evil  certificate without subjectAltName whose common name holds control characters

DIR/ca.pem holds both certificates (what a test trusts). The first line on standard output is
"PORTS <good> <evil>", or "SKIP <reason>" (exit status 77) when openssl or Python's ssl module is missing.
The server runs until it is killed, or exits by itself after --lifetime seconds (default 600).

A query is GET /<mode>[/<arg>]/<anything>?name=<host>&type=A with the header accept: application/dns-json;
a query of any other form is answered 400 with a JSON body without "Answer". The mode picks the answer:

    ok        200, a CNAME record, then A 203.0.113.7 and AAAA 2001:db8::7 for the known hosts
    alt       200, A 198.51.100.9 for the known hosts
    aliases   200, CNAME records only
    status    503, {"Status":2} (no "Answer")
    error     500, the records of "ok" all the same
    pad/<n>   200, the answer of "ok" padded with blanks to exactly n bytes
    raw/<k>   200, the malformed body named k (see RAW)
    stall     200 headers, then nothing for 30 s
    cut       200, promises 1000 bytes, sends a few and closes the connection

An unknown host gets {"Status":3} (no "Answer"). An unknown mode or raw kind is answered 404 with the usable
address 192.0.2.1, so that a test that misspells one sees an address it does not expect.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

try:
    import ssl
except ImportError:  # pragma: no cover - depends on the interpreter's build
    ssl = None

KNOWN_HOSTS = {"seed.test", "s e&d.test"}

OK_RECORDS = [
    {"name": "seed.test", "type": 5, "TTL": 300, "data": "edge.seed.test."},
    {"name": "edge.seed.test", "type": 1, "TTL": 300, "data": "203.0.113.7"},
    {"name": "edge.seed.test", "type": 28, "TTL": 300, "data": "2001:db8::7"},
]
ALT_RECORDS = [{"name": "seed.test", "type": 1, "TTL": 60, "data": "198.51.100.9"}]
ALIAS_RECORDS = [{"name": "seed.test", "type": 5, "TTL": 60, "data": "other.example."}]

DEPTH = 200_000
RAW = {
    "empty": b"",
    "notjson": b"<html>resolver down</html>",
    "truncated": b'{"Status":0,"Answer":[{"data":"203.0.113.7"}',
    "toplevel_array": b'[{"data":"203.0.113.7"}]',
    "answer_object": b'{"Answer":{"data":"203.0.113.7"}}',
    "answer_lowercase": b'{"answer":[{"data":"203.0.113.7"}]}',
    "records_not_objects": b'{"Answer":["203.0.113.7",[{"data":"203.0.113.7"}],null,7]}',
    "data_not_string": b'{"Answer":[{"data":3405803783},{"data":["203.0.113.7"]},{"data":null},{"Data":"1.2.3.4"}]}',
    "not_addresses": json.dumps({"Answer": [{"data": d} for d in [
        "203.0.113.7:80", "203.0.113.007", "203.0.113", "203.0.113.7.1", " 203.0.113.7", "203.0.113.7 ",
        "0x7f.0.0.1", "[2001:db8::7]", "2001:db8::7%eth0", "2001:db8:::7", "", "localhost"]]}).encode(),
    "nul_in_data": b'{"Answer":[{"data":"203.0.113.7\\u0000\\u001b[31mred"},{"data":"2001:db8::7\\u0000"}]}',
    "bad_utf8": b'{"Answer":[{"data":"203.0.113.7"},{"name":"\xff\xfe"}]}',
    "deep": b'{"Answer":[' + b"[" * DEPTH + b"]" * DEPTH + b"]}",
    "deep_unclosed": b'{"Answer":' + b"[" * DEPTH,
    "huge_number": b'{"Answer":[{"data":"x","TTL":1' + b"0" * 5000 + b"}]}",
}

MISSPELT = (404, b'{"Status":0,"Answer":[{"data":"192.0.2.1"}]}')


def answer(mode, arg, host):
    """(status, body) for a well-formed query."""
    if mode == "raw":
        return (200, RAW[arg]) if arg in RAW else MISSPELT
    if mode == "status":
        return 503, b'{"Status":2}'
    records = {"ok": OK_RECORDS, "error": OK_RECORDS, "pad": OK_RECORDS, "alt": ALT_RECORDS,
               "aliases": ALIAS_RECORDS}.get(mode)
    if records is None:
        return MISSPELT
    if host not in KNOWN_HOSTS:
        return 200, b'{"Status":3}'
    body = json.dumps({"Status": 0 if mode != "error" else 2, "Answer": records}).encode()
    if mode == "pad":
        size = int(arg)
        body = body[:-1] + b" " * (size - len(body)) + b"}"
    return (500 if mode == "error" else 200), body


def query_host(raw_query):
    """The host of "name=<host>&type=A" (exactly these two parameters, in this order), or None."""
    parts = raw_query.split("&")
    if len(parts) != 2 or not parts[0].startswith("name=") or parts[1] != "type=A":
        return None
    return urllib.parse.unquote(parts[0][len("name="):], errors="strict")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, length=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/dns-json")
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True

    def do_GET(self):
        path, _, raw_query = self.path.partition("?")
        segments = path.strip("/").split("/")
        host = query_host(raw_query)
        if host is None or self.headers.get("accept") != "application/dns-json":
            self.send(400, b'{"Status":1,"error":"bad query"}')
            return
        mode = segments[0]
        if mode == "stall":
            self.send_response(200)
            self.send_header("content-type", "application/dns-json")
            self.send_header("content-length", "1000")
            self.end_headers()
            self.wfile.flush()
            time.sleep(30)
            return
        if mode == "cut":
            self.send(200, b'{"Answer":[', length=1000)
            return
        arg = segments[1] if mode in ("pad", "raw") and len(segments) > 1 else None
        status, body = answer(mode, arg, host)
        self.send(status, body)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and cut connections are what the tests provoke


def make_certificate(directory, name, subject, san):
    cert = os.path.join(directory, name + ".pem")
    key = os.path.join(directory, name + ".key")
    cmd = ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-days", "2", "-subj", subject, "-keyout", key, "-out", cert]
    if san:
        cmd += ["-addext", "subjectAltName=" + san]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
    return cert, key


def serve(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", 0), Handler)
    # The handshake runs in the connection's own thread, at its first read.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()
    if ssl is None:
        print("SKIP Python has no ssl module", flush=True)
        return 77
    if shutil.which("openssl") is None:
        print("SKIP openssl is not installed", flush=True)
        return 77
    good = make_certificate(args.dir, "good", "/CN=127.0.0.1", "IP:127.0.0.1")
    evil = make_certificate(args.dir, "evil", "/CN=evil\x1b[31mred", None)
    with open(os.path.join(args.dir, "ca.pem"), "wb") as out:
        for cert, _ in (good, evil):
            with open(cert, "rb") as f:
                out.write(f.read())
    ports = [serve(*good), serve(*evil)]
    print("PORTS {} {}".format(*ports), flush=True)
    threading.Event().wait(args.lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main())

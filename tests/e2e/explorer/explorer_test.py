#!/usr/bin/env python3
"""Headless Chromium test of the explorer page against a stand-in node (stub_node.py).

Drives Debian's chromium over the DevTools protocol with a small WebSocket client of the standard library,
checks what the page shows for the node's answers, the account search flows, the calculator, that hostile
text shows as text, and the "node unreachable" state after the stand-in stops. Screenshots go to --out-dir.
Exit status: 0 when every check passes, 1 when one fails, 77 when chromium is not installed.
"""

import argparse
import base64
import hashlib
import json
import os
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))

KEY = "9f" * 16 + "0123456789abcdef" * 2            # an account that exists
OWNER = list(range(0xA0, 0xC0))                      # its owner key, 32 bytes
MISSING_KEY = "ab" * 32                              # well formed, stored nowhere
GARBLED_KEY = "cd" * 32                              # answered 200 with a body that is not an account
INJECTION = "<img src=x onerror=alert(1)>"

PEERS = [
    {"addr": "10.0.0.2:9001", "conn_type": "Outbound", "coords": {"error": 0.5, "h": 1.0, "x": 10.0, "y": 5.0},
     "latency_ms": 51},
    {"addr": "10.0.0.3:40312", "conn_type": "Inbound", "coords": {"error": 0.5, "h": 1.0, "x": -12.0, "y": 8.0},
     "latency_ms": 100},
    {"addr": "10.0.0.4:9001", "conn_type": "Outbound", "coords": {"error": None, "h": 2.0, "x": 20.0, "y": -15.0},
     "latency_ms": 101},
]
NETWORK = {"local_address": "127.0.0.1:9001", "local_coords": {"error": 0.25, "h": 0.0, "x": 0.0, "y": 0.0},
           "peers": PEERS}


# ---------------------------------------------------------------------------------------------- WebSocket

class WebSocket:
    """The client side of RFC 6455, just enough for the DevTools protocol: text frames, ping, close."""

    GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

    def __init__(self, url, timeout):
        parts = urllib.parse.urlsplit(url)
        self.sock = socket.create_connection((parts.hostname, parts.port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {parts.path} HTTP/1.1\r\nHost: {parts.hostname}:{parts.port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        expected = base64.b64encode(hashlib.sha1((key + self.GUID).encode()).digest()).decode()
        if not head.startswith(b"HTTP/1.1 101") or expected.encode() not in head:
            raise RuntimeError(f"WebSocket handshake refused: {head[:200]!r}")

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("DevTools connection closed")
        self.buf += chunk

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _send_frame(self, opcode, payload):
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 1 << 16:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def send_text(self, text):
        self._send_frame(0x1, text.encode())

    def recv_text(self):
        message = b""
        while True:
            b0, b1 = self._take(2)
            opcode, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._take(8))[0]
            mask = self._take(4) if b1 & 0x80 else None
            payload = self._take(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            if opcode == 0x8:
                raise ConnectionError("DevTools connection closed by the browser")
            if opcode == 0x9:
                self._send_frame(0xA, payload)
                continue
            if opcode in (0x0, 0x1, 0x2):
                message += payload
                if b0 & 0x80:
                    return message.decode()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class DevTools:
    """One page session of the DevTools protocol; events are kept as they arrive."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.session = None
        self.requests = []   # URLs the page asked for
        self.dialogs = []    # alert/confirm/prompt texts; the page must never open one
        self.problems = []   # uncaught exceptions and security (CSP) messages

    def call(self, method, params=None, session=True, timeout=20.0):
        self.next_id += 1
        msg_id = self.next_id
        msg = {"id": msg_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        self.ws.send_text(json.dumps(msg))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            msg = json.loads(self.ws.recv_text())
            if msg.get("id") == msg_id:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg.get("result", {})
            self._event(msg)
        raise TimeoutError(f"{method}: no answer within {timeout} s")

    def _event(self, msg):
        method, params = msg.get("method"), msg.get("params", {})
        if method == "Network.requestWillBeSent":
            self.requests.append(params["request"]["url"])
        elif method == "Page.javascriptDialogOpening":
            self.dialogs.append(params.get("message", ""))
            self.next_id += 1
            self.ws.send_text(json.dumps({"id": self.next_id, "method": "Page.handleJavaScriptDialog",
                                          "params": {"accept": False}, "sessionId": self.session}))
        elif method == "Runtime.exceptionThrown":
            self.problems.append(json.dumps(params.get("exceptionDetails", {}))[:400])
        elif method == "Log.entryAdded":
            entry = params.get("entry", {})
            if entry.get("source") in ("security", "javascript") or "Content Security Policy" in entry.get("text", ""):
                self.problems.append(entry.get("text", ""))

    def js(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError(f"page script failed: {expression}: {result['exceptionDetails'].get('text')}")
        return result["result"].get("value")

    def wait_for(self, expression, timeout=8.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                if self.js(expression):
                    return True
            except RuntimeError:  # the page may still be loading
                pass
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.1)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": False})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


# ---------------------------------------------------------------------------------------------- processes

def read_line(proc, timeout):
    """The first line a child writes, or None after `timeout` seconds."""
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    line = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if sel.select(timeout=max(0.0, deadline - time.monotonic())):
            ch = os.read(proc.stdout.fileno(), 1)
            if not ch:
                return None
            if ch == b"\n":
                return line.decode()
            line += ch
    return None


def stop(proc, group=False):
    if proc is None or proc.poll() is not None:
        return
    try:
        if group:
            os.killpg(proc.pid, signal.SIGTERM)
        else:
            proc.terminate()
        proc.wait(timeout=5)
    except (subprocess.TimeoutExpired, ProcessLookupError):
        try:
            if group:
                os.killpg(proc.pid, signal.SIGKILL)
            else:
                proc.kill()
        except ProcessLookupError:
            pass
        proc.wait(timeout=5)


class StubNode:
    def __init__(self, page):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "stub_node.py"), "--page", page],
                                     stdout=subprocess.PIPE)
        line = read_line(self.proc, 15)
        if not line or not line.startswith("PORT "):
            stop(self.proc)
            raise RuntimeError("the stub node did not start")
        self.origin = f"http://127.0.0.1:{int(line.split()[1])}"

    def set(self, **state):
        req = urllib.request.Request(self.origin + "/__stub/state", data=json.dumps(state).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        urllib.request.urlopen(req, timeout=5).read()

    def requests(self):
        with urllib.request.urlopen(self.origin + "/__stub/requests", timeout=5) as r:
            return json.loads(r.read())

    def stop(self):
        stop(self.proc)


def start_chromium(binary, profile, log):
    args = [binary, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-default-apps", "--disable-extensions", "--mute-audio", "--hide-scrollbars",
            f"--user-data-dir={profile}", "--remote-debugging-port=0", "--window-size=1280,1000",
            # Nothing beyond loopback: no name resolves and every non-loopback request goes to a dead proxy.
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--proxy-server=http://127.0.0.1:9",
            "about:blank"]
    proc = subprocess.Popen(args, stdout=log, stderr=log, start_new_session=True)
    port_file = os.path.join(profile, "DevToolsActivePort")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"chromium exited with status {proc.returncode}")
        try:
            with open(port_file) as f:
                lines = f.read().split()
            if len(lines) >= 2:
                return proc, f"ws://127.0.0.1:{lines[0]}{lines[1]}"
        except FileNotFoundError:
            pass
        time.sleep(0.1)
    stop(proc, group=True)
    raise RuntimeError("chromium did not open its DevTools port within 30 s")


# ---------------------------------------------------------------------------------------------- checks

class Checks:
    def __init__(self):
        self.failures = []

    def __call__(self, name, ok, detail=""):
        print(("ok    " if ok else "FAIL  ") + name + ("" if ok else f"  ({detail})"), flush=True)
        if not ok:
            self.failures.append(name)
        return ok

    def equal(self, name, actual, expected):
        return self(name, actual == expected, f"got {actual!r}, expected {expected!r}")


def text(id_):
    return f"document.getElementById({json.dumps(id_)}).textContent.trim()"


def texts_of(selector):
    return f"Array.from(document.querySelectorAll({json.dumps(selector)}), e => e.textContent.trim())"


def search(dt, value):
    """Types into the search box as a user would and presses Enter."""
    dt.js("(() => { const e = document.getElementById('search-pubkey'); e.value = ''; e.focus(); })()")
    if value:
        dt.call("Input.insertText", {"text": value})
    for kind in ("keyDown", "keyUp"):
        dt.call("Input.dispatchKeyEvent", {"type": kind, "key": "Enter", "code": "Enter",
                                           "windowsVirtualKeyCode": 13, "nativeVirtualKeyCode": 13})


def result_title(dt):
    return dt.js("(() => { const h = document.querySelector('#search-result h4'); return h ? h.textContent : ''; })()")


def result_facts(dt):
    return dt.js("Object.fromEntries(Array.from(document.querySelectorAll('#search-result dt'),"
                 " d => [d.textContent, d.nextElementSibling.textContent]))")


def wait_result(dt, title, timeout=6.0):
    dt.wait_for(f"(document.querySelector('#search-result h4') || {{}}).textContent === {json.dumps(title)}",
                timeout)
    return result_title(dt)


def account_requests(stub):
    return [path for _, _, path in stub.requests() if path.startswith("/accounts/")]


def run(dt, stub, out_dir, check):
    stub.set(slot=123456, network=NETWORK, accounts={
        KEY: {"lamports": 18446744073709551615, "data": [0, 1, 2, 255], "owner": OWNER, "executable": True,
              "rent_epoch": 7, "nonce": 3},
        GARBLED_KEY: '{"lamports":"lots","data":[],"owner":[],"executable":false,"rent_epoch":0,"nonce":0}',
    })
    dt.call("Page.navigate", {"url": stub.origin + "/explorer"})

    # The first poll fills the figures from the node's answers.
    check("node shown online", dt.wait_for("document.getElementById('node-status').dataset.state === 'online'"))
    check.equal("status text", dt.js(text("node-status-text")), "Node online")
    check.equal("banner hidden", dt.js("document.getElementById('node-banner').hidden"), True)
    check.equal("portal tab shown at load", dt.js(
        "['portal','explorer','topology'].map(t => !document.getElementById('panel-' + t).hidden)"),
        [True, False, False])
    check.equal("calculator defaults",
                [dt.js(text(i)) for i in ("lbl-months", "res-apr", "res-vorn", "res-credits")],
                ["12", "10.33%", "1,033 VORN", "2,067 credits"])
    check("no link to an install script",
          not dt.js("document.documentElement.outerHTML.toLowerCase().includes('install')"))
    dt.screenshot(os.path.join(out_dir, "explorer-portal.png"))

    dt.js("document.getElementById('btn-explorer').click()")
    check.equal("explorer tab shown", dt.js(
        "['portal','explorer','topology'].map(t => !document.getElementById('panel-' + t).hidden)"),
        [False, True, False])
    check.equal("current slot", dt.js(text("stat-slot")), "123456")
    check.equal("active validators: 3 peers and the local node", dt.js(text("stat-peers-count")), "4")
    check.equal("average latency of the measured peers", dt.js(text("stat-latency")), "84 ms")
    check.equal("throughput is not invented", dt.js(text("stat-tps")), "Not available from this node")
    check.equal("no made-up blocks", dt.js(texts_of("#blocks-table-body td")),
                ["Not available from this node: its API does not list blocks."])
    check.equal("no made-up transactions", dt.js(texts_of("#txs-table-body td")),
                ["Not available from this node: its API does not list transactions."])

    # Calculator: a table of inputs and the figures they give.
    for stake, months, figures in [("1000", "36", ["36", "15.00%", "450 VORN", "900 credits"]),
                                   ("1000", "1", ["1", "8.19%", "7 VORN", "14 credits"]),
                                   ("", "12", ["12", "10.33%", "0 VORN", "0 credits"]),
                                   ("2500000", "24", ["24", "12.67%", "633,333 VORN", "1,266,667 credits"])]:
        dt.js(f"""(() => {{
            const s = document.getElementById('calc-stake'), d = document.getElementById('calc-duration');
            s.value = {json.dumps(stake)}; s.dispatchEvent(new Event('input'));
            d.value = {json.dumps(months)}; d.dispatchEvent(new Event('input')); }})()""")
        check.equal(f"calculator stake {stake or 'empty'}, {months} months",
                    [dt.js(text(i)) for i in ("lbl-months", "res-apr", "res-vorn", "res-credits")], figures)

    # Search flows.
    search(dt, "")
    check.equal("empty search asks for a key", wait_result(dt, "Enter a public key"), "Enter a public key")

    search(dt, "0x" + KEY)
    check.equal("existing account found", wait_result(dt, "Account found"), "Account found")
    facts = result_facts(dt)
    check.equal("account card", {k: facts.get(k) for k in ("Key", "Owner", "Balance", "Nonce", "Executable",
                                                         "Rent epoch", "Data length", "Data")},
                {"Key": "0x" + KEY, "Owner": "0x" + bytes(OWNER).hex(),
                 "Balance": "18,446,744,073,709,551,615 lamports (VORN)", "Nonce": "3", "Executable": "true",
                 "Rent epoch": "7", "Data length": "4 bytes", "Data": "000102ff"})
    dt.screenshot(os.path.join(out_dir, "explorer-account.png"))

    before = len(account_requests(stub))
    search(dt, KEY)
    check.equal("bare 64 digits: no transaction is invented",
                wait_result(dt, "Transaction and block lookup is not available from this node"),
                "Transaction and block lookup is not available from this node")
    check.equal("bare 64 digits: no request sent", len(account_requests(stub)), before)

    search(dt, "0x" + MISSING_KEY)
    check.equal("missing account", wait_result(dt, "Account does not exist"), "Account does not exist")

    search(dt, "0123456789")
    check.equal("short key refused by the node", wait_result(dt, "Server response error: HTTP 400"),
                "Server response error: HTTP 400")
    check.equal("the node's refusal text is shown", result_facts(dt).get("Node says"), "Invalid pubkey hex format")

    before = len(account_requests(stub))
    for steps in (".", ".."):
        search(dt, steps)
        check.equal(f"{steps!r} is not sent as a path step", wait_result(dt, "Not an account key"),
                    "Not an account key")
        dt.js("document.querySelector('#search-result h4').textContent = ''")
    check.equal("path steps: no request sent", len(account_requests(stub)), before)

    search(dt, "0x" + GARBLED_KEY)
    check.equal("a 200 that is not an account", wait_result(dt, "Unreadable answer from the node"),
                "Unreadable answer from the node")

    # Hostile text typed into the search box is shown as text, sent percent-encoded, and runs nothing.
    search(dt, INJECTION)
    check.equal("injection: answered as a refused key", wait_result(dt, "Server response error: HTTP 400"),
                "Server response error: HTTP 400")
    check.equal("injection: shown as text", result_facts(dt).get("Key"), INJECTION)
    check.equal("injection: sent as one encoded segment", account_requests(stub)[-1],
                "/accounts/" + urllib.parse.quote(INJECTION, safe="()"))
    long_injection = INJECTION + "A" * 40
    search(dt, long_injection)
    wait_result(dt, "Transaction and block lookup is not available from this node")
    check.equal("long injection: shown as text", result_facts(dt).get("Input"), long_injection)
    check.equal("injection: no element made from input", dt.js("document.querySelectorAll('img').length"), 0)

    # Hostile text from the node is shown as text too.
    stub.set(network={**NETWORK, "local_address": "<b id=evil>x</b>:1",
                      "peers": [{**PEERS[0], "addr": INJECTION, "conn_type": "<i>Outbound</i>"}]})
    check("node text: shown as text", dt.wait_for(f"{text('stat-address')} === '<b id=evil>x</b>:1'"))
    check.equal("node text: peer row", dt.js(texts_of("#peers-table-body td")),
                [INJECTION, "<i>Outbound</i>", "51 ms"])
    check.equal("node text: no element made from it",
                dt.js("document.querySelectorAll('#evil, img, #peers-table-body i').length"), 0)
    stub.set(network=NETWORK)
    dt.wait_for(f"{text('stat-address')} === '127.0.0.1:9001'")

    # Topology tab: address, error, peer table and the map.
    dt.js("document.getElementById('btn-topology').click()")
    check("topology map sized to its box", dt.wait_for(
        "(() => { const c = document.getElementById('topology-canvas');"
        " return c.width === Math.floor(c.parentElement.getBoundingClientRect().width * devicePixelRatio); })()", 3))
    check.equal("node address", dt.js(text("stat-address")), "127.0.0.1:9001")
    check.equal("local error", dt.js(text("stat-error")), "0.2500")
    rows = dt.js("Array.from(document.querySelectorAll('#peers-table-body tr'), r => Array.from(r.cells, c => "
                 "[c.textContent.trim(), c.className, (c.querySelector('.tag') || {}).className || '']))")
    check.equal("peer table rows", [[c[0] for c in r] for r in rows],
                [["10.0.0.2:9001", "Outbound", "51 ms"], ["10.0.0.3:40312", "Inbound", "100 ms"],
                 ["10.0.0.4:9001", "Outbound", "101 ms"]])
    check.equal("latency colours: red only above 100 ms", ["lat-bad" in r[2][1] for r in rows],
                [False, False, True])
    check.equal("direction pills", [r[1][2] for r in rows], ["tag out", "tag in", "tag out"])
    pixel = dt.js("(() => { const c = document.getElementById('topology-canvas');"
                  " const p = c.getContext('2d').getImageData(c.width / 2, c.height / 2, 1, 1).data;"
                  " return Array.from(p); })()")
    check("local node drawn in cyan at the centre", pixel[0] < 100 and pixel[1] > 150 and pixel[2] > 180, pixel)
    dt.js("document.getElementById('topology-canvas').dispatchEvent("
          "new WheelEvent('wheel', {deltaY: -100, cancelable: true}))")
    check("wheel up zooms in", abs(dt.js("zoomScale") - 1.15) < 1e-9, dt.js("zoomScale"))
    dt.js("document.getElementById('btn-reset-zoom').click()")
    check.equal("reset zoom", dt.js("zoomScale"), 1.0)
    dt.screenshot(os.path.join(out_dir, "explorer-topology.png"))

    # Polling: /health then /network, every 1.5 s.
    deadline = time.monotonic() + 12
    while True:
        log = [(t, p) for t, m, p in stub.requests() if p in ("/health", "/network")]
        healths = [t for t, p in log if p == "/health"]
        if len(healths) >= 6 or time.monotonic() > deadline:
            break
        time.sleep(0.3)
    gaps = sorted(b - a for a, b in zip(healths, healths[1:]))
    check("several polls seen", len(gaps) >= 5, f"{len(healths)} polls")
    if gaps:
        median = gaps[len(gaps) // 2]
        check("poll period 1.5 s", 1.3 <= median <= 2.0, f"median gap {median:.2f} s")
    check("each /health is followed by /network",
          all(b[1] == "/network" for a, b in zip(log, log[1:]) if a[1] == "/health"), log[:6])

    # A node that answers with an error status keeps the shown figures and says so.
    stub.set(health_status=503)
    check("error status reported", dt.wait_for(f"{text('node-status-text')} === 'Node answered HTTP 503'"))
    check.equal("error status keeps the slot", dt.js(text("stat-slot")), "123456")
    stub.set(health_status=200, slot=123457, network={**NETWORK, "peers": []})
    check("back online", dt.wait_for(f"{text('stat-slot')} === '123457'"))
    check("no peers: only the local node", dt.wait_for(f"{text('stat-peers-count')} === '1'"))
    check.equal("no peers row", dt.js(texts_of("#peers-table-body td")), ["No active peers connected"])

    # Everything the page loaded came from the node's own origin.
    foreign = [u for u in dt.requests if not u.startswith(stub.origin + "/")]
    check.equal("no request beyond the node's origin", foreign, [])

    # The node stops: the page says so, and shows no figure as current.
    stub.stop()
    check("unreachable state shown", dt.wait_for(
        "document.getElementById('node-status').dataset.state === 'unreachable'", 8))
    check.equal("unreachable status text", dt.js(text("node-status-text")), "Node unreachable")
    check.equal("banner shown", dt.js("document.getElementById('node-banner').hidden"), False)
    check("banner names the last slot", "Last answer: slot 123457" in dt.js(text("node-banner-text")),
          dt.js(text("node-banner-text")))
    figures = ["stat-slot", "stat-peers-count", "stat-latency", "stat-address", "stat-error"]
    check.equal("no figure shown as current", [dt.js(text(i)) for i in figures], ["--"] * 5)
    check.equal("no invented peers", dt.js(texts_of("#peers-table-body td")),
                ["Peer list unavailable: no current answer from the node"])
    time.sleep(3.2)  # two more polls: the slot must not count up on its own
    check.equal("slot does not count while unreachable", dt.js(text("stat-slot")), "--")
    dt.js("document.getElementById('btn-explorer').click()")
    search(dt, "0x" + KEY)
    check.equal("search while unreachable", wait_result(dt, "Node unreachable"), "Node unreachable")
    dt.screenshot(os.path.join(out_dir, "explorer-unreachable.png"))

    check.equal("no dialog opened", dt.dialogs, [])
    check.equal("no script error or policy violation", dt.problems, [])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--page", required=True, help="the explorer page (HTML)")
    parser.add_argument("--out-dir", required=True, help="where screenshots and the browser log go")
    parser.add_argument("--chromium", default=os.environ.get("CHROMIUM", "chromium"))
    args = parser.parse_args()

    binary = shutil.which(args.chromium)
    if not binary:
        print(f"skipped: {args.chromium} is not installed (scripts/setup installs it)")
        return SKIP
    os.makedirs(args.out_dir, exist_ok=True)
    check = Checks()
    profile = tempfile.mkdtemp(prefix="vorn-explorer-chromium-")
    stub = browser = ws = dt = None
    log = open(os.path.join(args.out_dir, "chromium.log"), "wb")
    try:
        stub = StubNode(args.page)
        browser, ws_url = start_chromium(binary, profile, log)
        ws = WebSocket(ws_url, timeout=30)
        dt = DevTools(ws)
        target = dt.call("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        dt.session = dt.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                             session=False)["sessionId"]
        for domain in ("Page", "Runtime", "Network", "Log"):
            dt.call(domain + ".enable")
        dt.call("Emulation.setDeviceMetricsOverride", {"width": 1280, "height": 1000, "deviceScaleFactor": 1,
                                                       "mobile": False})
        run(dt, stub, args.out_dir, check)
    except Exception as e:  # a broken harness or browser is a failure, with what is known so far
        check("test ran to the end", False, f"{type(e).__name__}: {e}")
        if dt is not None:
            try:
                dt.screenshot(os.path.join(args.out_dir, "explorer-failure.png"))
            except Exception:
                pass
    finally:
        if ws is not None:
            ws.close()
        stop(browser, group=True)
        if stub is not None:
            stub.stop()
        log.close()
        shutil.rmtree(profile, ignore_errors=True)
    print(f"screenshots in {args.out_dir}")
    if check.failures:
        print(f"{len(check.failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

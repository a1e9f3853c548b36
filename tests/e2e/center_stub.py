"""A management centre for the tests: the four requests of the node client
("register", "heartbeat", "streaminfo", "streamfind"), each recorded with its
path, content type and JSON body, and answered with an outer HTTP response
whose body is an inner HTTP/1.1 message. It keeps the nodes that registered
(id, their "http" URL, their streams) and answers streamfind from them,
matching streams by their app/stream path.

Per command the test may set the inner status, the outer status, a mode
("inner" as described, "json" a plain JSON body, "garbage" an unreadable
one, "trickle" one byte a second, "silent" accept and never answer) and a
delay before the answer.

Run alone (for the benchmark): center_stub.py PORT [MODE] [DELAY]."""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COMMANDS = ("register", "heartbeat", "streaminfo", "streamfind")


def stream_path(url):
    """The registry key of a stream URL: its app/stream path, no query."""
    rest = url.split("://", 1)[-1]
    path = rest.split("/", 1)[1] if "/" in rest else ""
    return path.split("?", 1)[0].strip("/")


def inner_message(status, body=b""):
    reason = {200: "OK", 401: "Unauthorized", 404: "Not Found", 500: "Internal Server Error"}.get(status, "Status")
    head = f"HTTP/1.1 {status} {reason}\r\nContent-Length: {len(body)}\r\n\r\n".encode()
    return head + body


class CenterStub:
    def __init__(self, port=0):
        self.lock = threading.Lock()
        self.requests = []  # (command, content type, parsed body or None, raw text)
        self.nodes = {}  # id -> {"http": url, "streams": set of paths with their full url}
        self.inner = {c: 200 for c in COMMANDS}
        self.outer = {c: 200 for c in COMMANDS}
        self.mode = {c: "inner" for c in COMMANDS}
        self.delay = {c: 0.0 for c in COMMANDS}
        self.stopping = threading.Event()
        stub = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                stub._serve(self)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)

    def set(self, command, inner=None, outer=None, mode=None, delay=None):
        with self.lock:
            if inner is not None:
                self.inner[command] = inner
            if outer is not None:
                self.outer[command] = outer
            if mode is not None:
                self.mode[command] = mode
            if delay is not None:
                self.delay[command] = delay

    def seen(self, command=None):
        with self.lock:
            return [r for r in self.requests if command is None or r[0] == command]

    def wait_for(self, pred, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = pred()
            if got:
                return got
            time.sleep(0.1)
        return pred()

    # the registry
    def _learn(self, command, doc):
        if not isinstance(doc, dict):
            return
        node = str(doc.get("id", ""))
        entry = self.nodes.setdefault(node, {"http": "", "streams": {}})
        if command == "register":
            service = doc.get("service") or {}
            entry["http"] = ((service.get("http") or {}).get("url")) or ""
            entry["streams"] = {}
        for key, on in (("stream-on", True), ("stream-off", False)):
            for s in doc.get(key) or []:
                url = s.get("url", "") if isinstance(s, dict) else ""
                if on:
                    entry["streams"][stream_path(url)] = url
                else:
                    entry["streams"].pop(stream_path(url), None)

    def _find(self, doc):
        asker = str(doc.get("id", ""))
        wanted = [stream_path(s.get("url", "")) for s in doc.get("stream-on") or [] if isinstance(s, dict)]
        service = []
        for node, entry in self.nodes.items():
            if node == asker:
                continue
            urls = [entry["streams"][p] for p in wanted if p in entry["streams"]]
            if urls:
                service.append({"peer": {"http": entry["http"], "url": urls}})
        return {"service": service} if service else {}

    def _serve(self, h):
        command = h.path.rstrip("/").rsplit("/", 1)[-1]
        length = int(h.headers.get("Content-Length") or 0)
        raw = h.rfile.read(length).decode(errors="replace") if length else ""
        try:
            doc = json.loads(raw)
        except ValueError:
            doc = None
        with self.lock:
            self.requests.append((command, h.headers.get("Content-Type", ""), doc, raw))
            mode = self.mode.get(command, "inner")
            inner = self.inner.get(command, 404)
            outer = self.outer.get(command, 404)
            delay = self.delay.get(command, 0.0)
            if command in COMMANDS and inner == 200 and command != "streamfind":
                self._learn(command, doc)
            answer = self._find(doc) if command == "streamfind" and isinstance(doc, dict) else {}
        if delay:
            self.stopping.wait(delay)
        if mode == "silent":
            self.stopping.wait(3600)
            return
        if mode == "json":
            body = json.dumps({"code": 0}).encode()
        elif mode == "garbage":
            body = b"HTTP/1.1 200\r\n\r\n"  # no reason phrase: unreadable
        else:
            body = inner_message(inner, json.dumps(answer).encode() if answer else b"")
        h.send_response(outer)
        h.send_header("Content-Type", "text/plain")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        if mode == "trickle":
            for i in range(len(body)):
                if self.stopping.wait(1.0):
                    return
                try:
                    h.wfile.write(body[i:i + 1])
                    h.wfile.flush()
                except OSError:
                    return
            return
        h.wfile.write(body)


def main():
    import signal
    port = int(sys.argv[1])
    mode = sys.argv[2] if len(sys.argv) > 2 else "inner"
    delay = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
    stub = CenterStub(port)
    for c in COMMANDS:
        stub.set(c, mode=mode, delay=delay)
    started = time.time()
    print(f"center stub on {stub.url}", flush=True)

    def stop(*_):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        pass
    finally:
        minutes = max(time.time() - started, 1) / 60
        with stub.lock:
            n = len(stub.requests)
        print(f"requests {n} per_minute {n / minutes:.1f}", flush=True)
        stub.stop()


if __name__ == "__main__":
    main()

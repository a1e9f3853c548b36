"""An outside WebRTC gateway's HTTP side for the tests: every request is
recorded (method, path with query, headers, body) and answered with the status the
test sets and an SDP text that carries the "WebRtc" header it saw."""
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def sdp_for(stream):
    return ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=gateway\r\nt=0 0\r\n"
            f"a=x-stream:{stream}\r\n")


class GatewayStub:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []  # (method, path, {lower-cased header name: value}, body)
        self.status = 200
        stub = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                stub._serve(self)

            do_POST = do_GET

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def _serve(self, h):
        headers = {k.lower(): v for k, v in h.headers.items()}
        sent = h.rfile.read(int(headers.get("content-length", "0") or "0"))
        with self.lock:
            self.requests.append((h.command, h.path, headers, sent))
            status = self.status
        body = (sdp_for(headers.get("webrtc", "")) if status == 200 else "gateway failed").encode()
        h.send_response(status)
        h.send_header("Content-Type", "application/sdp")
        h.send_header("Content-Length", str(len(body)))
        h.send_header("Connection", "close")
        h.end_headers()
        h.wfile.write(body)

    def taken(self):
        with self.lock:
            return list(self.requests)

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)

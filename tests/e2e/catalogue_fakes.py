"""Fakes of the video site and its Data API on fixed loopback ports, as the e2e
build's KELVORA_VIDEO_WEB_ORIGIN and KELVORA_DATA_API_ORIGIN name them."""
import os
import ssl
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("KELVORA_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SHARED_FIXTURES = Path(os.environ.get("KELVORA_SHARED_FIXTURES", SOURCE_DIR.parent / "shared" / "fixtures"))
TLS_DIR = SOURCE_DIR / "tests" / "fixtures" / "tls"
SITE_PORT = 18480
DATA_API_PORT = 18444


def tls_files(name):
    """(certificate, key) of the test certificates, made on first use."""
    cert, key = TLS_DIR / f"{name}.pem", TLS_DIR / f"{name}.key"
    if not cert.exists() or not key.exists():
        subprocess.run(["bash", str(SOURCE_DIR / "scripts" / "make-test-tls.sh")], check=True, timeout=120)
    return cert, key


def recorded_page(name):
    return (SHARED_FIXTURES / "video-site" / name).read_bytes()


def page(data_json):
    return ("<html><script>var ytInitialData = " + data_json + ";</script></html>").encode()


class Answer:
    def __init__(self, body=b"", status=200, delay=0.0, content_type="text/html; charset=utf-8"):
        self.body = body.encode() if isinstance(body, str) else body
        self.status, self.delay, self.content_type = status, delay, content_type


class FakeService:
    """Answers GETs by exact request target, in turn (the last answer repeats);
    unknown targets get 404. Records every request: (target, [(name, value)])."""

    def __init__(self, port, tls=None):
        self.port, self.tls = port, tls
        self.answers = {}
        self.requests = []
        self.connections = 0
        self.lock = threading.Lock()
        self.httpd = None

    def on(self, target, body=b"", status=200, delay=0.0, content_type="text/html; charset=utf-8"):
        with self.lock:
            self.answers.setdefault(target, []).append(Answer(body, status, delay, content_type))
        return self

    def targets(self):
        with self.lock:
            return [t for t, _ in self.requests]

    def clear(self):
        with self.lock:
            self.requests.clear()

    def _next_answer(self, target):
        with self.lock:
            queue = self.answers.get(target)
            if not queue:
                return Answer(b"not here", 404)
            return queue.pop(0) if len(queue) > 1 else queue[0]

    def start(self):
        service = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                with service.lock:
                    service.requests.append((self.path, list(self.headers.items())))
                answer = service._next_answer(self.path)
                if answer.delay:
                    time.sleep(answer.delay)
                try:
                    self.send_response(answer.status)
                    self.send_header("Content-Type", answer.content_type)
                    self.send_header("Content-Length", str(len(answer.body)))
                    self.end_headers()
                    self.wfile.write(answer.body)
                except OSError:
                    pass

        context = None
        if self.tls:
            cert, key = tls_files(self.tls)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)

        class Server(ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def finish_request(self, request, client_address):
                with service.lock:
                    service.connections += 1
                if context is not None:
                    try:
                        request.settimeout(15)
                        request = context.wrap_socket(request, server_side=True)
                    except (ssl.SSLError, OSError):
                        return
                super().finish_request(request, client_address)

        deadline = time.monotonic() + 15
        while True:
            try:
                self.httpd = Server(("127.0.0.1", self.port), Handler)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        return self

    def stop(self):
        if self.httpd:
            self.httpd.shutdown()
            self.httpd.server_close()
            self.httpd = None


def header_names(headers):
    return [name for name, _ in headers]

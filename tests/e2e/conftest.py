"""Starts the built Kelvora.exe in a temporary BASE_DIR and talks to it over real sockets."""
import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

BUILD_DIR = Path(os.environ.get("KELVORA_BUILD_DIR", Path(__file__).resolve().parents[2] / "build-test"))
SOURCE_DIR = Path(os.environ.get("KELVORA_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SHARED_FIXTURES = Path(os.environ.get("KELVORA_SHARED_FIXTURES", SOURCE_DIR.parent / "shared" / "fixtures"))
PORT = 8080


def wait_for_port(port, timeout=15.0, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"port {port} not open after {timeout}s")


def wait_port_free(port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                pass
        except OSError:
            return
        time.sleep(0.05)
    raise TimeoutError(f"port {port} still open")


class Server:
    """One running Kelvora.exe in its own BASE_DIR, HOME and TMPDIR."""

    def __init__(self, root: Path):
        self.root = root
        self.base_dir = root / "base"
        self.home = root / "home"
        self.tmp = root / "tmp"
        for d in (self.base_dir, self.home, self.tmp):
            d.mkdir(parents=True, exist_ok=True)
        shutil.copy2(BUILD_DIR / "Kelvora.exe", self.base_dir / "Kelvora.exe")
        shutil.copytree(SOURCE_DIR / "public", self.base_dir / "public")
        self.proc = None
        self.url = f"http://127.0.0.1:{PORT}"

    def env(self, extra=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "TMPDIR": str(self.tmp),
            "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0",
            "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
        }
        env.update(extra or {})
        return env

    def start(self, extra_env=None, wait=True):
        wait_port_free(PORT)
        self.log = open(self.root / "server.log", "ab")
        self.proc = subprocess.Popen([str(self.base_dir / "Kelvora.exe")], cwd=self.root, env=self.env(extra_env),
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        if wait:
            wait_for_port(PORT, proc=self.proc)
        return self

    def stop(self, sig=signal.SIGTERM):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            os.kill(self.proc.pid, sig)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None
        self.log.close()
        wait_port_free(PORT)

    def sanitizer_report(self):
        text = (self.root / "server.log").read_text(errors="replace") if (self.root / "server.log").exists() else ""
        return text if ("ERROR: AddressSanitizer" in text or "runtime error:" in text) else ""


@pytest.fixture
def server_factory(tmp_path):
    """Makes servers that are stopped (by PID) at the end of the test."""
    made = []

    def make(start=True, extra_env=None, subdir=None):
        s = Server(tmp_path / (subdir or f"s{len(made)}"))
        made.append(s)
        if start:
            s.start(extra_env)
        return s

    yield make
    reports = []
    for s in made:
        s.stop()
        if s.sanitizer_report():
            reports.append(s.sanitizer_report())
    assert not reports, "sanitizer report in server log:\n" + "\n".join(reports)


@pytest.fixture
def server(server_factory):
    return server_factory()


def raw_request(data: bytes, port=PORT, timeout=5.0, read_until_close=False):
    """Sends raw bytes and returns what comes back (up to the first full reply, or until close)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        return read_reply(s) if not read_until_close else read_all(s)


def request(path, method="GET", body=b"", headers=""):
    """One request on a new connection: (status_line, [(name, value)], body)."""
    req = f"{method} {path} HTTP/1.1\r\nHost: x\r\n{headers}"
    if body or method == "POST":
        req += f"Content-Length: {len(body)}\r\n"
    return raw_request(req.encode() + b"\r\n" + body)


def read_all(s):
    chunks = []
    while True:
        try:
            b = s.recv(65536)
        except socket.timeout:
            break
        if not b:
            break
        chunks.append(b)
    return b"".join(chunks)


def read_reply(s, head_only=False):
    """Reads one HTTP reply from a socket: (status_line, [(name, value)], body)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        b = s.recv(65536)
        if not b:
            raise ConnectionError("closed before the head ended: %r" % buf)
        buf += b
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
    length = next((int(v) for k, v in headers if k.lower() == "content-length"), 0)
    if head_only:
        return lines[0], headers, b""
    while len(rest) < length:
        b = s.recv(65536)
        if not b:
            raise ConnectionError("closed mid-body")
        rest += b
    return lines[0], headers, rest[:length]

"""Shared pieces of the load benchmarks: the server in a temporary BASE_DIR, nginx as
the same-run reference, and wrk runs parsed into figures. Loopback only; every
process is stopped by its PID."""
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
PORT = 8080
NGINX_PORT = 18090


def wait_for_port(port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"port {port} not open")


def stop(proc):
    if proc and proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


def _launch(cmd, port, **popen_args):
    """Starts a quiet process and waits for its port; stops it again if the port never opens."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            **popen_args)
    try:
        wait_for_port(port)
    except BaseException:
        stop(proc)
        raise
    return proc


class _TempProcess:
    """A process living in the temporary folder `self.root`; both go away on exit."""

    def __init__(self, prefix):
        self.root = Path(tempfile.mkdtemp(prefix=prefix))
        self.proc = None

    def _start(self):
        raise NotImplementedError

    def __enter__(self):
        try:
            self.proc = self._start()
        except BaseException:
            shutil.rmtree(self.root, ignore_errors=True)
            raise
        return self

    def __exit__(self, *exc):
        stop(self.proc)
        shutil.rmtree(self.root, ignore_errors=True)


class KelvoraServer(_TempProcess):
    """Kelvora.exe copied into a temporary BASE_DIR, with its own HOME and TMPDIR."""

    def __init__(self, build_dir, env_extra=None):
        super().__init__("kelvora-bench-")
        self.base = self.root / "base"
        self.home = self.root / "home"
        self.tmp = self.root / "tmp"
        for d in (self.base, self.home, self.tmp):
            d.mkdir()
        shutil.copy2(Path(build_dir) / "Kelvora.exe", self.base / "Kelvora.exe")
        shutil.copytree(SOURCE_DIR / "public", self.base / "public")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.home), "TMPDIR": str(self.tmp)}
        self.env.update(env_extra or {})

    def _start(self):
        return _launch([str(self.base / "Kelvora.exe")], PORT, env=self.env, cwd=self.root)

    def url(self, path):
        return f"http://127.0.0.1:{PORT}{path}"

    def status(self, field):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
        return 0


class Nginx(_TempProcess):
    """nginx on NGINX_PORT serving either `files` (name -> bytes) from its temporary
    root, or the existing folder `www`, which the caller makes readable (nginx's
    workers drop root rights). `sendfile` and `tcp_nopush` are nginx's own switches:
    a reference must keep the settings its figures were first taken with."""

    def __init__(self, files=None, www=None, default_type="application/json", sendfile=True, tcp_nopush=False):
        super().__init__("kelvora-nginx-")
        # nginx's workers drop root rights and must be able to read the files.
        self.root.chmod(0o755)
        if www is None:
            www = self.root / "www"
            www.mkdir(mode=0o755)
            for name, data in (files or {}).items():
                (www / name).write_bytes(data)
        conf = f"""
worker_processes auto;
daemon off;
pid {self.root}/nginx.pid;
error_log {self.root}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {self.root}/body;
  proxy_temp_path {self.root}/proxy;
  fastcgi_temp_path {self.root}/fastcgi;
  uwsgi_temp_path {self.root}/uwsgi;
  scgi_temp_path {self.root}/scgi;
  keepalive_requests 1000000;
  sendfile {"on" if sendfile else "off"};
  tcp_nopush {"on" if tcp_nopush else "off"};
  server {{
    listen 127.0.0.1:{NGINX_PORT};
    location / {{ root {www}; default_type {default_type}; }}
  }}
}}
"""
        (self.root / "nginx.conf").write_text(conf)

    def _start(self):
        # -e: the log nginx opens before it has read its config, so it never touches the system one.
        return _launch(["/usr/sbin/nginx", "-e", str(self.root / "error.log"), "-p", str(self.root),
                        "-c", str(self.root / "nginx.conf")], NGINX_PORT)

    def url(self, name):
        return f"http://127.0.0.1:{NGINX_PORT}/{name}"


def _ms(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


_BYTES = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3, "TB": 1024 ** 4}


def wrk(url, connections, seconds=5, threads=None, script=None, timeout=None, check=False):
    """Runs wrk and returns {'rps', 'mb_per_s' (10^6 bytes), 'p50_ms', 'p99_ms', 'errors'}.
    `timeout` is wrk's per-request limit in seconds; `check` raises on failed replies
    instead of counting them. KELVORA_BENCH_VERBOSE=1 prints wrk's own output."""
    threads = threads or min(2, connections)
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency"]
    if timeout:
        cmd += ["--timeout", f"{timeout}s"]
    if script:
        cmd += ["-s", str(script)]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=seconds + 60 + (timeout or 0)).stdout
    if os.environ.get("KELVORA_BENCH_VERBOSE"):
        print(out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors and check:
        raise RuntimeError(f"{errors.group(1)} failed replies from {url}:\n{out}")
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    value, unit = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out).groups()
    # Anchored: the thread table also holds percentages ("52.50%").
    p50 = _ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = _ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    return {"rps": rps, "mb_per_s": float(value) * _BYTES[unit] / 1e6, "p50_ms": p50, "p99_ms": p99,
            "errors": int(errors.group(1)) if errors else 0}


def request(url, method="GET", body=None, headers=None, timeout=5):
    """One request on its own connection; returns (status, body)."""
    parts = urllib.parse.urlsplit(url)
    target = parts.path + (f"?{parts.query}" if parts.query else "")
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def fetch(url, timeout=5):
    status, body = request(url, timeout=timeout)
    if status >= 400:
        raise RuntimeError(f"{url}: status {status}")
    return body

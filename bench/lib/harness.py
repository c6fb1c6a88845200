"""Shared pieces of the load benchmarks: the server in a temporary BASE_DIR, nginx as
the same-run reference, and wrk runs parsed into figures. Loopback only; every
process is stopped by its PID."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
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


class KelvoraServer:
    def __init__(self, build_dir, env_extra=None):
        self.root = Path(tempfile.mkdtemp(prefix="kelvora-bench-"))
        self.base = self.root / "base"
        self.home = self.root / "home"
        self.tmp = self.root / "tmp"
        for d in (self.base, self.home, self.tmp):
            d.mkdir()
        shutil.copy2(Path(build_dir) / "Kelvora.exe", self.base / "Kelvora.exe")
        shutil.copytree(SOURCE_DIR / "public", self.base / "public")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.home), "TMPDIR": str(self.tmp)}
        self.env.update(env_extra or {})
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen([str(self.base / "Kelvora.exe")], env=self.env, cwd=self.root,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(PORT)
        return self

    def __exit__(self, *exc):
        stop(self.proc)
        shutil.rmtree(self.root, ignore_errors=True)

    def status(self, field):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
        return 0


class Nginx:
    """nginx serving files from a temporary root on NGINX_PORT."""

    def __init__(self, files):
        self.root = Path(tempfile.mkdtemp(prefix="kelvora-nginx-"))
        # nginx's workers drop root rights and must be able to read the files.
        self.root.chmod(0o755)
        (self.root / "www").mkdir(mode=0o755)
        for name, data in files.items():
            (self.root / "www" / name).write_bytes(data)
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
  sendfile on;
  server {{
    listen 127.0.0.1:{NGINX_PORT};
    location / {{ root {self.root}/www; default_type application/json; }}
  }}
}}
"""
        (self.root / "nginx.conf").write_text(conf)
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-p", str(self.root), "-c", str(self.root / "nginx.conf")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(NGINX_PORT)
        return self

    def __exit__(self, *exc):
        stop(self.proc)
        shutil.rmtree(self.root, ignore_errors=True)

    def url(self, name):
        return f"http://127.0.0.1:{NGINX_PORT}/{name}"


def _ms(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def wrk(url, connections, seconds=5, threads=None, script=None):
    """Runs wrk and returns {'rps', 'p50_ms', 'p99_ms'}."""
    threads = threads or min(2, connections)
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency"]
    if script:
        cmd += ["-s", script]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    # Anchored: the thread table also holds percentages ("52.50%").
    p50 = _ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = _ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rps": rps, "p50_ms": p50, "p99_ms": p99, "errors": int(errors.group(1)) if errors else 0}


def fetch(url):
    import urllib.request
    with urllib.request.urlopen(url, timeout=5) as r:
        return r.read()

#!/usr/bin/env bash
# /api/hd_video throughput for a 200 MB cached file, downloaded whole and in
# 2 MiB ranges by 1 and 4 parallel clients, against nginx serving the same file
# in the same run. Argument: the release build folder. Uses the fixed port 8080:
# run it under the shared e2e lock. Every process started here is stopped by PID.
exec /usr/bin/python3 - "${1:-build}" "$(cd "$(dirname "$0")/.." && pwd)" <<'PYTHON'
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import http.client
from pathlib import Path

PORT = 8080
FILE_BYTES = 200 * 1000 * 1000
PIECE = 2 * 1024 * 1024
SECONDS = 5
VIDEO = "benchstream01"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def start_server(build, root, source):
    base, home, tmp = root / "base", root / "home", root / "tmp"
    for d in (base, home, tmp):
        d.mkdir(parents=True)
    shutil.copy2(build / "Kelvora.exe", base / "Kelvora.exe")
    shutil.copytree(source / "public", base / "public")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "TMPDIR": str(tmp)}
    proc = subprocess.Popen([str(base / "Kelvora.exe")], env=env, cwd=root, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(PORT)
    return proc, tmp / "KelvoraHDCache"


def start_nginx(root, www, port):
    root.mkdir(parents=True)
    temp_paths = "".join(f"  {k}_temp_path {root}/{k};\n" for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    (root / "nginx.conf").write_text(f"""
worker_processes auto;
daemon off;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
{temp_paths}  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{port};
    location / {{ root {www}; default_type video/mp4; }}
  }}
}}
""")
    proc = subprocess.Popen(["/usr/sbin/nginx", "-e", str(root / "error.log"), "-p", str(root), "-c",
                             str(root / "nginx.conf")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port)
    return proc


UNITS = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3, "TB": 1024 ** 4}


def wrk(url, clients, script=None):
    cmd = ["wrk", f"-t{clients}", f"-c{clients}", f"-d{SECONDS}s", "--timeout", "30s"]
    if script:
        cmd += ["-s", str(script)]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=SECONDS + 90).stdout
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if bad:
        raise RuntimeError(f"{bad.group(1)} failed replies from {url}:\n{out}")
    value, unit = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out).groups()
    return float(value) * UNITS[unit] / 1e6  # MB/s


def ranges_script(path):
    # Each wrk thread walks the file in 2 MiB ranges, starting at its own place.
    path.write_text(f"""
local size, piece, n = {FILE_BYTES}, {PIECE}, 0
function setup(thread) thread:set("offset", math.random(0, 99)) end
function init(args) n = offset or 0 end
function request()
  local first = (n * piece) % size
  n = n + 1
  local last = math.min(first + piece - 1, size - 1)
  return wrk.format(nil, nil, {{["Range"] = "bytes=" .. first .. "-" .. last}})
end
""")
    return path


def check_same(url_path, port, expected):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", url_path, headers={"Range": "bytes=1000000-1099999"})
    r = conn.getresponse()
    body = r.read()
    conn.close()
    assert r.status == 206 and body == expected, (port, r.status)


def main():
    build = Path(sys.argv[1]).resolve()
    source = Path(sys.argv[2])
    root = Path(tempfile.mkdtemp(prefix="kelvora-bench-hd-stream-"))
    server = nginx = None
    try:
        server, cache = start_server(build, root / "server", source)
        cache.mkdir(parents=True)
        name = f"{VIDEO}_720.mp4"
        with open(cache / name, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(FILE_BYTES // len(block)):
                f.write(block)
            f.write(block[:FILE_BYTES % len(block)])
        expected = (cache / name).read_bytes()[1000000:1100000]
        # nginx's workers drop root: they need to reach the file.
        for d in (root, root / "server", root / "server" / "tmp", cache):
            d.chmod(0o755)
        (cache / name).chmod(0o644)
        nginx_port = free_port()
        nginx = start_nginx(root / "nginx", cache, nginx_port)
        ours = f"http://127.0.0.1:{PORT}/api/hd_video?id={VIDEO}&q=720"
        theirs = f"http://127.0.0.1:{nginx_port}/{name}"
        check_same(ours.split(str(PORT), 1)[1], PORT, expected)
        check_same(f"/{name}", nginx_port, expected)
        script = ranges_script(root / "ranges.lua")

        print(f"hd_stream: {FILE_BYTES // 10**6} MB file, {SECONDS} s per figure, MB/s (10^6 bytes)")
        worst = None
        for mode, lua in (("whole file", None), ("2 MiB ranges", script)):
            for clients in (1, 4):
                ref = wrk(theirs, clients, lua)
                got = wrk(ours, clients, lua)
                ratio = got / ref
                worst = ratio if worst is None else min(worst, ratio)
                print(f"  {mode:<13} {clients} client{'s' if clients > 1 else ' '}  /api/hd_video {got:9.1f}  "
                      f"nginx {ref:9.1f}  ratio {ratio:.2f}")
        print(f"  target: at least 0.80 x nginx in every row -> {'met' if worst >= 0.8 else 'NOT met'} "
              f"(lowest {worst:.2f})")
    finally:
        stop(nginx)
        stop(server)
        shutil.rmtree(root, ignore_errors=True)


main()
PYTHON

"""wrk over loopback against the in-game app's two polls, with nginx serving a static
file of the same reply size in the same run; then memory and threads with 500 idle
keep-alive connections."""
import socket
import sys
import time

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent / "lib"))
from harness import KelvoraServer, Nginx, PORT, fetch, wrk  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build"
routes = {
    "wake_check": "/api/wake_check",
    "poll": "/api/poll?playing=1&time=12.5&duration=200&title=x&channel=y&id=abcdefghijk",
}

with KelvoraServer(build) as server:
    time.sleep(0.5)
    rss_start_kb = server.status("VmRSS")
    idle_threads = server.status("Threads")
    bodies = {name: fetch(f"http://127.0.0.1:{PORT}{path}") for name, path in routes.items()}
    with Nginx({f"{name}.json": body for name, body in bodies.items()}) as nginx:
        print(f"{'route':<11} {'conns':>5} {'kelvora rps':>12} {'nginx rps':>10} {'ratio':>6} {'p50 ms':>7} {'p99 ms':>7}")
        for name, path in routes.items():
            for conns in (1, 10, 50):
                k = wrk(f"http://127.0.0.1:{PORT}{path}", conns)
                n = wrk(nginx.url(f"{name}.json"), conns)
                print(f"{name:<11} {conns:>5} {k['rps']:>12.0f} {n['rps']:>10.0f} {k['rps'] / n['rps']:>6.2f} "
                      f"{k['p50_ms']:>7.3f} {k['p99_ms']:>7.3f}" + (f"  errors={k['errors']}" if k["errors"] else "")
                      + (f"  nginx errors={n['errors']}" if n["errors"] else ""))
    print("targets: 10 connections >= 0.5 x nginx and p99 < 5 ms; 1 connection p50 < 1 ms")

    sockets = []
    for _ in range(500):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.sendall(b"GET /api/wake_check HTTP/1.1\r\n\r\n")
        sockets.append(s)
    for s in sockets:
        s.recv(4096)
    time.sleep(0.5)
    rss_open_kb = server.status("VmRSS")
    threads_open = server.status("Threads")
    for s in sockets:
        s.close()
    deadline = time.monotonic() + 10
    while server.status("Threads") > idle_threads and time.monotonic() < deadline:
        time.sleep(0.1)
    print(f"memory: RSS after start {rss_start_kb / 1024:.1f} MB (target < 16), "
          f"with 500 idle keep-alive connections {rss_open_kb / 1024:.1f} MB (target < 80)")
    print(f"threads: idle {idle_threads}, with 500 connections {threads_open}, after they closed {server.status('Threads')}")

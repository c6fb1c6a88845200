"""Load figures for the cockpit poll and /api/state, with nginx serving a static
file of the same size as the same-run reference. Loopback only; every process
started here is stopped by its PID."""
import http.client
import re
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
from harness import PORT, KelvoraServer, Nginx, fetch, wrk  # noqa: E402

SECONDS = 5
CONNECTIONS = 10

# The 45 telemetry values the in-game app sends on every poll.
TELEMETRY = ("speed=142.7&rpm=6234.5&max_rpm=7800&gear=5&fuel=31.4&max_fuel=62&water_temp=91.2&oil_temp=104.8"
             "&turbo=0.85&signals=0&headlights=1&low_beam=1&high_beam=0&wipers=0&engine=1&pit=0&drs=0&abs=1&tcs=1"
             "&abs_off=0&tc_off=0&camera=0&handbrake=0&ambient=22&clock=14%3A32&trip=123.45&session_dist=12.34"
             "&odo=45678.9&seatbelt=1&glow_plug=0&tc_debug=slip%3D0.02&gas=0.73&brake=0.0&battery=14.1"
             "&oil_press=3.2&extra_a=0&extra_b=0&extra_c=0&extra_d=0&extra_e=0&extra_f=0&cruise_active=0"
             "&speed_limiter_active=0&fog_front=0&fog_rear=0")
CAR = "ks_bmw_m3_e30"


def line(name, r, ref=None):
    ratio = f"  {r['rps'] / ref['rps']:.2f} x nginx" if ref else ""
    print(f"  {name:<42} {r['rps']:>9.0f} req/s  p50 {r['p50_ms']:6.2f} ms  p99 {r['p99_ms']:6.2f} ms{ratio}")


class GamePoller(threading.Thread):
    """The in-game app: one keep-alive connection, 60 cockpit polls a second."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path, self.halt, self.count = path, threading.Event(), 0

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
        start = time.monotonic()
        while not self.halt.is_set():
            conn.request("GET", self.path)
            conn.getresponse().read()
            self.count += 1
            delay = start + self.count / 60.0 - time.monotonic()
            if delay > 0:
                self.halt.wait(delay)
        conn.close()


def best_of(rounds, runs):
    """Runs every (name, url) pair `rounds` times, interleaved, keeping each one's
    best throughput: the machine is shared, so a single run may catch a busy moment."""
    best = {}
    for _ in range(rounds):
        for name, url in runs:
            r = wrk(url, CONNECTIONS, SECONDS, check=True)
            if name not in best or r["rps"] > best[name]["rps"]:
                best[name] = r
    return best


def write_odometer(home):
    # The last Documents folder, as on a PC without OneDrive: every folder is tried.
    state = home / "Documents" / "Assetto Corsa" / "cfg" / "extension" / "state"
    state.mkdir(parents=True)
    lines = [f"ks_car_{i:03d}={1000 * i + 17}" for i in range(60)] + [f"{CAR}=123456789"]
    (state / "odometers.ini").write_text("\n".join(lines) + "\n")


def poll_figures(server, nginx_url):
    base = server.url(f"/api/cockpit_poll?{TELEMETRY}")
    with_car = f"{base}&car_id={CAR}"
    r = best_of(2, [("nginx", nginx_url), ("no car_id", base), ("car_id, no odometer file", with_car)])
    write_odometer(server.home)
    r.update(best_of(2, [("car_id, odometer file", with_car)]))
    total = re.search(rb'"total_odo": ([\d.]+)', fetch(server.url("/api/state?source=phone"))).group(1)
    assert total == b"123469.1", total
    line("nginx static file", r["nginx"])
    for name in ("no car_id", "car_id, no odometer file", "car_id, odometer file"):
        line(f"/api/cockpit_poll {name}", r[name], r["nginx"])
    odo, plain = r["car_id, odometer file"], r["no car_id"]
    cost_us = (1 / odo["rps"] - 1 / plain["rps"]) * 1e6
    print(f"  odometer lookup cost: {cost_us:.1f} us of server time per poll, "
          f"p50 {odo['p50_ms'] - plain['p50_ms']:+.2f} ms ({odo['rps'] / plain['rps']:.2f} x the throughput without car_id)")
    print(f"  target: without car_id at least 0.40 x nginx -> "
          f"{'met' if plain['rps'] >= 0.4 * r['nginx']['rps'] else 'NOT met'}")


def state_figures(server, nginx_url):
    """/api/state while the game polls at 60/s; nginx serving a file of the same
    size under the same game load is the reference for what the machine allows."""
    poller = GamePoller(f"/api/cockpit_poll?{TELEMETRY}&car_id={CAR}")
    poller.start()
    try:
        r = best_of(2, [("nginx", nginx_url), ("state", server.url("/api/state?source=phone"))])
    finally:
        poller.halt.set()
        poller.join(10)
    print(f"/api/state, {CONNECTIONS} connections, game polling at 60/s ({poller.count} polls)")
    line("nginx static file", r["nginx"])
    line("/api/state", r["state"], r["nginx"])
    print(f"  target: p99 under 5 ms -> {'met' if r['state']['p99_ms'] < 5.0 else 'NOT met'} "
          f"(nginx p99 in the same run: {r['nginx']['p99_ms']:.2f} ms)")


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    with KelvoraServer(build) as server:
        poll_body = fetch(server.url(f"/api/cockpit_poll?{TELEMETRY}"))
        state_body = fetch(server.url("/api/state?source=phone"))
        # Small replies: nginx answers them faster from memory than with sendfile.
        with Nginx({"poll.json": poll_body, "state.json": state_body}, sendfile=False) as nginx:
            print(f"cockpit poll, {CONNECTIONS} keep-alive connections, {SECONDS} s per run, best of 2, "
                  f"reply {len(poll_body)} bytes")
            poll_figures(server, nginx.url("poll.json"))
            state_figures(server, nginx.url("state.json"))


if __name__ == "__main__":
    main()

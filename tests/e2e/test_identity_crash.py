"""Kills the server with SIGKILL while it rewrites its identity, trusted-devices and QR files:
every file must still parse afterwards, and the rig identity must never change."""
import http.client
import json
import os
import random
import signal
import threading
import time

from conftest import PORT, wait_for_port, wait_port_free
from pairing_support import identity_files, read_json, trusted_files

KILLS = 200
TIME_BUDGET = 150.0  # seconds; the loop stops early rather than run long on a slow machine
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
PNG_END = b"IEND\xaeB`\x82"

PATHS = ["/api/regenerate_code", "/api/set_mode?mode=cloud", "/api/set_mode?mode=local", "/api/unpair?index=1",
         "/api/unpair?client_token=dev", "/api/clear_trusted"]


def hammer(stop):
    """Sends the writing requests over one keep-alive connection until told to stop."""
    while not stop.is_set():
        try:
            conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=2)
            while not stop.is_set():
                conn.request("GET", random.choice(PATHS))
                conn.getresponse().read()
        except (OSError, http.client.HTTPException):
            time.sleep(0.002)


def seed_devices(server):
    devices = {f"dev{i:02d}": {"device_name": f"Phone {i}", "ip": "", "approved_at": i} for i in range(30)}
    trusted_files(server)[0].write_text(json.dumps(devices, indent=2))


def check_files(server, rig_id, fingerprint):
    for p in identity_files(server):
        ident = read_json(p)  # raises on a torn file
        assert ident["rig_id"] == rig_id and ident["fingerprint"] == fingerprint, p
        assert ident["session_slug"].startswith("AC-")
        assert ident.get("connection_mode", "local") in ("local", "cloud")
    for p in trusted_files(server):
        if p.exists():
            assert isinstance(read_json(p), dict), p
    png = (server.base_dir / "qr.png").read_bytes()
    assert png.startswith(PNG_SIGNATURE) and png.endswith(PNG_END), "qr.png is torn"


def test_sigkill_during_writes_leaves_every_file_whole(server_factory):
    s = server_factory()
    rig_id = read_json(identity_files(s)[0])["rig_id"]
    fingerprint = read_json(identity_files(s)[0])["fingerprint"]
    s.stop()
    rng = random.Random(1234)
    deadline = time.monotonic() + TIME_BUDGET
    kills = 0
    while kills < KILLS and time.monotonic() < deadline:
        if kills % 10 == 0:
            seed_devices(s)
        s.start(wait=False)
        wait_for_port(PORT, proc=s.proc)
        stop = threading.Event()
        workers = [threading.Thread(target=hammer, args=(stop,)) for _ in range(3)]
        for w in workers:
            w.start()
        time.sleep(rng.uniform(0.0, 0.08))
        os.kill(s.proc.pid, signal.SIGKILL)
        s.proc.wait(timeout=10)
        stop.set()
        for w in workers:
            w.join(timeout=10)
        s.proc = None
        s.log.close()
        wait_port_free(PORT)
        kills += 1
        check_files(s, rig_id, fingerprint)
    assert kills >= 50, f"only {kills} kills in the time budget"

    # A normal start clears the temporary files that the kills left behind.
    s.start()
    for folder in (s.base_dir, s.home / ".kelvora"):
        leftovers = [p.name for p in folder.iterdir() if ".tmp-" in p.name]
        assert leftovers == [], leftovers
    check_files(s, rig_id, fingerprint)

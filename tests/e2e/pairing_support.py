"""Helpers shared by the identity and pairing end-to-end tests."""
import json
import socket
import subprocess

from conftest import request  # noqa: F401 (re-exported for the pairing tests)

CLOUD_HOST = "127.0.0.1:18443"  # the test build's cloud host


def lan_ip():
    """The LAN address as the server learns it: a UDP socket 'connected' outwards (nothing is sent)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("8.8.8.8", 80))
            return s.getsockname()[0]
        except OSError:
            return "127.0.0.1"


def get_json(path):
    status, _, body = request(path)
    assert status == "HTTP/1.1 200 OK", (path, status, body)
    return json.loads(body)


def get_text(path):
    status, _, body = request(path)
    assert status == "HTTP/1.1 200 OK", (path, status, body)
    return body.decode()


def decode_qr(png_path):
    out = subprocess.run(["zbarimg", "--raw", "-q", str(png_path)], capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return out.stdout.decode().strip()


def identity_files(server):
    return [server.base_dir / "sorvik_identity.json", server.home / ".kelvora" / "sorvik_identity.json"]


def trusted_files(server):
    return [server.base_dir / "trusted_devices.json", server.home / ".kelvora" / "trusted_devices.json"]


def read_json(path):
    return json.loads(path.read_text(encoding="utf-8"))


def local_link(code):
    return f"http://{lan_ip()}:8080/?code={code}"

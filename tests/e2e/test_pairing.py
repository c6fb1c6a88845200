"""Trusted devices and the pairing routes against the built server."""
import json

from pairing_support import get_json, read_json, request, trusted_files

UNPAIRED = "Cihaz e\\u015fle\\u015fmesi kald\\u0131r\\u0131ld\\u0131."
CLEARED = "T\\u00fcm g\\u00fcvenli cihazlar s\\u0131f\\u0131rland\\u0131."

DEVICES = {
    "TokenAlpha": {"device_name": "Pixel", "ip": "10.0.0.2", "approved_at": 1700000000.5},
    "beta-2": {"device_name": "iPhone", "ip": "", "approved_at": 1700000001},
    "gamma": {},
}


def seeded(server_factory, base=DEVICES, user=None):
    s = server_factory(start=False)
    if base is not None:
        trusted_files(s)[0].write_text(base if isinstance(base, str) else json.dumps(base))
    if user is not None:
        trusted_files(s)[1].parent.mkdir(parents=True, exist_ok=True)
        trusted_files(s)[1].write_text(json.dumps(user))
    return s.start()


def body_of(path, method="GET", body=b""):
    status, headers, data = request(path, method, body)
    assert status == "HTTP/1.1 200 OK", (path, status)
    assert dict(headers)["Content-Type"] == "application/json; charset=utf-8"
    return data.decode()


def test_list_reply_shape(server_factory):
    seeded(server_factory)
    assert body_of("/api/trusted_devices") == (
        '{"trusted_devices": [{"token": "TokenAlpha", "name": "Pixel", "ip": "10.0.0.2", "approved_at": 1700000000.5}, '
        '{"token": "beta-2", "name": "iPhone", "ip": "", "approved_at": 1700000001}, '
        '{"token": "gamma", "name": "Mobil Cihaz", "ip": "", "approved_at": 0}], "count": 3}')


def test_unpair_rungs_and_saves(server_factory):
    s = seeded(server_factory)
    # Another letter case finds the token; both files then hold the rest, in order.
    assert body_of("/api/unpair?client_token=tokenalpha") == \
        '{"status": "ok", "message": "%s", "trusted_devices_count": 2}' % UNPAIRED
    for p in trusted_files(s):
        assert list(read_json(p)) == ["beta-2", "gamma"]
    # Nothing found: same reply, unchanged count.
    assert json.loads(body_of("/api/unpair?client_token=zzz&index=9"))["trusted_devices_count"] == 2
    # An index counts only when the token finds nothing.
    assert json.loads(body_of("/api/unpair?index=2"))["trusted_devices_count"] == 1
    assert get_json("/api/trusted_devices")["trusted_devices"][0]["token"] == "beta-2"
    # A beginning of a stored token finds it.
    assert json.loads(body_of("/api/unpair?client_token=bet"))["trusted_devices_count"] == 0
    for p in trusted_files(s):
        assert read_json(p) == {}


def test_unpair_post_takes_the_exact_token(server_factory):
    s = seeded(server_factory)
    assert json.loads(body_of("/api/unpair", "POST", b'{"client_token": "tokenalpha"}'))["trusted_devices_count"] == 3
    assert json.loads(body_of("/api/unpair", "POST", b"not json"))["trusted_devices_count"] == 3
    assert json.loads(body_of("/api/unpair", "POST", b""))["trusted_devices_count"] == 3
    assert json.loads(body_of("/api/unpair", "POST", b'{"client_token": " gamma "}'))["trusted_devices_count"] == 2
    assert list(read_json(trusted_files(s)[1])) == ["TokenAlpha", "beta-2"]
    status, headers, body = request("/api/unpair", "POST", b"[1]")
    assert status == "HTTP/1.1 500 Internal Server Error" and body == b""
    assert get_json("/api/trusted_devices")["count"] == 2, "the server goes on after the 500"


def test_clear_and_its_alias(server_factory):
    s = seeded(server_factory)
    expected = '{"status": "ok", "message": "%s", "trusted_devices_count": 0}' % CLEARED
    assert body_of("/api/clear_trusted") == expected
    assert body_of("/api/unpair_all") == expected
    for p in trusted_files(s):
        assert p.read_text() == "{}"
    assert body_of("/api/trusted_devices") == '{"trusted_devices": [], "count": 0}'


def test_decisions_and_lock_reply_shapes(server_factory):
    seeded(server_factory)
    assert body_of("/api/approve_pairing?request_id=r1") == '{"status": "approved"}'
    assert body_of("/api/approve_pairing") == '{"status": "approved"}'
    assert body_of("/api/reject_pairing?request_id=r1") == '{"status": "rejected"}'
    assert body_of("/api/reject_pairing") == '{"status": "rejected"}'
    assert body_of("/api/toggle_lock") == '{"status": "toggled"}'
    assert get_json("/api/trusted_devices")["count"] == 3, "a decision on no pending request trusts nobody"


def test_file_locations_and_their_precedence(server_factory):
    # An array in BASE_DIR is passed over: the per-user file is loaded.
    s = seeded(server_factory, base="[1, 2]", user={"from-user": {"device_name": "U"}})
    assert get_json("/api/trusted_devices")["trusted_devices"][0]["token"] == "from-user"
    s.stop()
    # An empty object in BASE_DIR wins over a filled per-user file.
    s2 = seeded(server_factory, base={}, user={"from-user": {}})
    assert get_json("/api/trusted_devices")["count"] == 0
    s2.stop()
    s3 = seeded(server_factory, base={"bad": 3})
    status, _, body = request("/api/trusted_devices")
    assert status == "HTTP/1.1 500 Internal Server Error" and body == b""
    assert json.loads(body_of("/api/unpair?client_token=bad"))["trusted_devices_count"] == 0
    assert read_json(trusted_files(s3)[0]) == {}

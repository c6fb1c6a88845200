"""The HTTP frame and the command road against the built server, over real sockets."""
import json
import socket
import subprocess
import threading
import time

import pytest

from conftest import PORT, raw_request, read_reply, read_all, request, wait_for_port, wait_port_free

CORS = [("Access-Control-Allow-Origin", "*"), ("Access-Control-Allow-Methods", "GET, POST, OPTIONS"),
        ("Access-Control-Allow-Headers", "Content-Type")]


def json_head(length):
    return [("Content-Type", "application/json; charset=utf-8"), ("Content-Length", str(length)),
            ("Connection", "keep-alive")] + CORS


get = request


def test_reply_shapes_exact(server):
    status, headers, body = get("/api/wake_check")
    assert status == "HTTP/1.1 200 OK"
    assert headers == json_head(len(body))
    assert body == b'{"wake": false, "has_cmds": false, "app": "youtube"}'

    status, headers, body = get("/api/command", "POST", b'{"command": "pause"}')
    assert headers == json_head(len(body))
    reply = json.loads(body)
    assert list(reply) == ["status", "action", "state"] and reply["action"] == "pause"
    assert list(reply["state"]) == ["connected", "game_online", "last_telemetry_at", "telemetry_sequence", "playing",
                                    "time", "duration", "title", "channel", "id", "volume", "video_quality",
                                    "last_game_ping", "last_phone_ping", "connection_mode"]

    assert get("/api/state", "OPTIONS") == ("HTTP/1.1 200 OK", [("Content-Length", "0"), ("Connection", "keep-alive")] + CORS, b"")
    assert get("/nowhere", "OPTIONS")[0] == "HTTP/1.1 200 OK"
    assert get("/api/state", "HEAD") == ("HTTP/1.1 200 OK", [("Content-Length", "0"), ("Connection", "keep-alive")], b"")
    assert get("/api/nothing", "POST") == ("HTTP/1.1 404 Not Found", [("Content-Length", "0"), ("Connection", "keep-alive")], b"")
    assert get("/missing.js") == ("HTTP/1.1 404 Not Found", [("Content-Length", "13"), ("Connection", "keep-alive")], b"404 Not Found")
    assert get("/../x") == ("HTTP/1.1 403 Forbidden", [("Content-Length", "13"), ("Connection", "keep-alive")], b"403 Forbidden")
    status, headers, body = get("/")
    assert status == "HTTP/1.1 200 OK" and headers[0] == ("Content-Type", "text/html; charset=utf-8")
    assert body == (server.base_dir / "public" / "index.html").read_bytes()


def test_unicode_travels_as_escapes(server):
    body = json.dumps({"action": "play", "id": "abcdefghijk", "title": "Şarkı 😀", "duration": "3:25"}).encode()
    _, _, reply = get("/api/command", "POST", body)
    assert b'"title": "\\u015eark\\u0131 \\ud83d\\ude00"' in reply
    assert b'"duration": 205.0' in reply
    reply = json.loads(get("/api/poll?playing=1&time=1&title=x")[2])
    assert reply["command"] == "play_id" and reply["data"]["title"] == "Şarkı 😀"


def test_keep_alive_many_requests_and_500_keeps_connection(server):
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
        for i in range(300):
            s.sendall(b"GET /api/wake_check HTTP/1.1\r\nHost: x\r\n\r\n")
            assert read_reply(s)[0] == "HTTP/1.1 200 OK"
        # a bad number fails the poll with 500; the next request is served normally
        s.sendall(b"GET /api/poll?time=abc HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_reply(s) == ("HTTP/1.1 500 Internal Server Error", [("Content-Length", "0"), ("Connection", "keep-alive")], b"")
        s.sendall(b"POST /api/command HTTP/1.1\r\nContent-Length: 5\r\n\r\n[1,2]")
        assert read_reply(s)[0] == "HTTP/1.1 500 Internal Server Error"
        s.sendall(b"GET /api/poll HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_reply(s)[2] == b'{"command": null, "data": null}'
        # pipelined requests are answered in order
        s.sendall(b"GET /api/wake_check HTTP/1.1\r\n\r\nGET /api/poll HTTP/1.1\r\n\r\n")
        assert read_reply(s)[2].startswith(b'{"wake"')
        assert read_reply(s)[2].startswith(b'{"command"')


def test_idle_connection_closes_after_ten_seconds(server):
    with socket.create_connection(("127.0.0.1", PORT), timeout=20) as s:
        s.sendall(b"GET /api/wake_check HTTP/1.1\r\n\r\n")
        read_reply(s)
        start = time.monotonic()
        assert s.recv(1) == b""
        assert 9.0 <= time.monotonic() - start <= 13.0


def test_stalled_connection_does_not_block_others(server):
    stalled = socket.create_connection(("127.0.0.1", PORT), timeout=20)
    try:
        stalled.sendall(b"POST /api/command HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"action\":")
        started = time.monotonic()
        results = []

        def poll():
            results.append(get("/api/wake_check")[0])

        threads = [threading.Thread(target=poll) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(5)
        assert results == ["HTTP/1.1 200 OK"] * 8
        assert time.monotonic() - started < 3
        # The stalled body never completes: after the time-out the connection is closed, nothing queued.
        assert read_all(stalled) == b""
        assert json.loads(get("/api/wake_check")[2])["wake"] is False
    finally:
        stalled.close()


@pytest.mark.parametrize("target", [
    "/../trusted_devices.json", "/..%2F..", "//Kelvora.exe", "/public/../..", "/public/../Kelvora.exe",
    "/..\\Kelvora.exe", "/../../../../etc/passwd", "//etc/passwd", "/./../Kelvora.exe", "/%2e%2e/Kelvora.exe",
])
def test_static_traversal_never_leaves_public(server, target):
    (server.base_dir / "trusted_devices.json").write_text("{}")
    status, _, body = get(target)
    assert status in ("HTTP/1.1 403 Forbidden", "HTTP/1.1 404 Not Found"), status
    assert body in (b"403 Forbidden", b"404 Not Found")


def test_static_files_served(server):
    (server.base_dir / "public" / "app.js").write_text("var x = 1;")
    for target in ("/app.js", "//app.js", "/app.js?v=3"):
        status, headers, body = get(target)
        assert status == "HTTP/1.1 200 OK" and body == b"var x = 1;"
        assert headers == [("Content-Type", "application/javascript"), ("Content-Length", "10"), ("Connection", "keep-alive")] + CORS


@pytest.mark.parametrize("request_bytes,status", [
    (b"GARBAGE\r\n\r\n", "400"),
    (b"GET /api/poll HTTP/9.9\r\n\r\n", "400"),
    (b"GET /a\x00b HTTP/1.1\r\n\r\n", "400"),
    (b"DELETE /api/poll HTTP/1.1\r\n\r\n", "501"),
    (b"PUT /api/command HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "501"),
    (b"GET /api/poll HTTP/1.1\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n", "431"),
    (b"GET /api/poll?" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n", "431"),
    (b"POST /api/command HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", "413"),
    (b"POST /api/command HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "400"),
])
def test_malformed_requests_get_clear_errors(server, request_bytes, status):
    reply = raw_request(request_bytes, read_until_close=True)
    assert reply.split(b"\r\n", 1)[0].startswith(b"HTTP/1.1 " + status.encode()), reply[:80]
    # the server lives on, nothing was queued
    assert json.loads(get("/api/wake_check")[2])["wake"] is False


def test_target_forms(server):
    # absolute-form targets and fragments reach the same routes as origin-form ones
    assert get("http://rig.local:8080/api/wake_check")[2].startswith(b'{"wake"')
    assert json.loads(get("/api/wake_check#x")[2])["app"] == "youtube"
    assert get("/api/poll?playing=1#time=bad")[0] == "HTTP/1.1 200 OK"


def test_long_query_strings_pass(server):
    title = "x" * 40000
    reply = json.loads(get(f"/api/poll?playing=1&time=1&duration=2&title={title}&id=abcdefghijk")[2])
    assert reply == {"command": None, "data": None}
    body = json.dumps({"action": "volume", "value": 50, "pad": "y" * 900000}).encode()
    assert json.loads(get("/api/command", "POST", body)[2])["state"]["volume"] == 0.5


def test_bad_bodies_get_500_and_nothing_is_queued(server):
    for body in (b"", b"not json", b"[1]", b'"x"', b"\xff\xfe{}", b'{"action": "next"', b'{"action": NaN}'):
        assert get("/api/command", "POST", body)[0] == "HTTP/1.1 500 Internal Server Error", body
    assert raw_request(b"POST /api/command HTTP/1.1\r\n\r\n")[0] == "HTTP/1.1 500 Internal Server Error"
    assert json.loads(get("/api/wake_check")[2])["wake"] is False


def test_bind_failure_ends_with_status_zero(server_factory):
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("0.0.0.0", PORT))
    blocker.listen()
    try:
        s = server_factory(start=False)
        proc = subprocess.Popen([str(s.base_dir / "Kelvora.exe")], env=s.env(), cwd=s.root,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert proc.wait(timeout=20) == 0
    finally:
        blocker.close()
        wait_port_free(PORT)


def test_runs_without_standard_streams(server_factory):
    s = server_factory(start=False)
    proc = subprocess.Popen(["/bin/sh", "-c", 'exec "$0" >&- 2>&-', str(s.base_dir / "Kelvora.exe")],
                            env=s.env(), cwd=s.root, stdin=subprocess.DEVNULL)
    try:
        wait_for_port(PORT, proc=proc)
        assert get("/api/poll?time=bad")[0] == "HTTP/1.1 500 Internal Server Error"
        assert get("/api/wake_check")[0] == "HTTP/1.1 200 OK"
        assert proc.poll() is None
    finally:
        proc.kill()
        proc.wait()
        wait_port_free(PORT)

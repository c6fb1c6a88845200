"""/api/state and /api/probe against the built server, over loopback."""
import json
import socket
import time

from conftest import PORT, read_reply


def get(path, source_address="127.0.0.1"):
    with socket.create_connection(("127.0.0.1", PORT), timeout=5, source_address=(source_address, 0)) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        return read_reply(s)


def get_json(path, source_address="127.0.0.1"):
    status, _, body = get(path, source_address)
    assert status == "HTTP/1.1 200 OK"
    return json.loads(body)


def expected_state(probe, phone_connected, **changes):
    state = {
        "connected": False, "game_connected": False, "phone_connected": phone_connected, "phones_count": 0,
        "cloud_connected": False, "connection_mode": "local", "rig_id": probe["rig_id"],
        "session_id": probe["session_id"], "session_slug": probe["session_slug"], "url": probe["url"],
        "playing": False, "time": 0.0, "duration": 0.0, "title": "", "channel": "", "id": "", "thumbnail": "",
        "volume": 1.0, "video_quality": "720", "history": [],
    }
    state.update(changes)
    return json.dumps(state).encode()


def test_state_from_loopback_with_and_without_source_phone(server):
    probe = get_json("/api/probe")
    status, headers, body = get("/api/state")
    assert status == "HTTP/1.1 200 OK"
    assert ("Content-Type", "application/json; charset=utf-8") in headers
    assert body == expected_state(probe, phone_connected=False), "loopback without a source is the game"

    assert get("/api/state?source=phone")[2] == expected_state(probe, phone_connected=True)
    assert get("/api/state")[2] == expected_state(probe, phone_connected=True), "the phone's contact lasts 5 s"


def test_other_addresses_count_as_phones_unless_they_say_game(server):
    assert get_json("/api/state?source=game", "127.0.0.2")["phone_connected"] is False
    assert get_json("/api/state?x=1&xsource=gamer", "127.0.0.2")["phone_connected"] is False
    assert get_json("/api/state", "127.0.0.2")["phone_connected"] is True


def test_game_contact_playback_and_history(server):
    get("/api/wake_check")
    for vid in ("aaaaaaaaaaa", "bbbbbbbbbbb", "aaaaaaaaaaa"):
        get(f"/api/poll?playing=1&time=12.5&duration=200&title=T%C3%BCrk%C3%BC&channel=Kanal&id={vid}")
    s = get_json("/api/state")
    assert (s["connected"], s["game_connected"], s["playing"], s["time"], s["duration"]) == (True, True, True, 12.5, 200.0)
    assert s["title"] == "Türkü" and s["id"] == "aaaaaaaaaaa"
    assert s["thumbnail"].endswith("/vi/aaaaaaaaaaa/hqdefault.jpg")
    assert [h["id"] for h in s["history"]] == ["aaaaaaaaaaa", "bbbbbbbbbbb", "aaaaaaaaaaa"]
    assert list(s["history"][0]) == ["id", "title", "channel", "thumbnail", "played_at"]
    assert b'"title": "T\\u00fcrk\\u00fc"' in get("/api/state")[2]


def test_probe(server):
    status, headers, body = get("/api/probe")
    assert status == "HTTP/1.1 200 OK"
    first = json.loads(body)
    assert list(first) == ["status", "rig_id", "session_id", "session_slug", "car_name", "url", "time"]
    assert (first["status"], first["car_name"]) == ("online", "Assetto Corsa")
    assert abs(first["time"] - time.time()) < 60
    time.sleep(0.01)
    second = get_json("/api/probe")
    assert second["time"] > first["time"]
    state = get_json("/api/state")
    assert [state[k] for k in ("rig_id", "session_id", "session_slug", "url")] == \
        [first[k] for k in ("rig_id", "session_id", "session_slug", "url")]

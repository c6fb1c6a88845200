"""The cockpit poll against the built server: replies, the stored record, the odometer file, bad input."""
import json
import socket

from conftest import PORT, raw_request, read_reply

JSON_HEAD = [("Content-Type", "application/json; charset=utf-8"), ("Connection", "keep-alive"),
             ("Access-Control-Allow-Origin", "*"), ("Access-Control-Allow-Methods", "GET, POST, OPTIONS"),
             ("Access-Control-Allow-Headers", "Content-Type")]

FULL_QUERY = ("speed=123.4&rpm=6500&max_rpm=7800&gear=4&fuel=22.5&max_fuel=60&water=88.5&oil=101&turbo=0.8"
              "&signals=1&headlights=1&wipers=2&engine=1&pit=0&drs=1&abs=2&tcs=1&tc_off=1&cam=3&handbrake=0"
              "&ambient=24&time=18%3A45&trip=12.25&session_dist=3.5&odo=0&car_id=ks_test&seatbelt=1&glow_plug=0"
              "&tc_debug=slip+0.1&gas=0.85&brake=12.9&extra_b=1&cruise_active=1&fog_rear=1")

# The record FULL_QUERY gives (no odometer file, odo 0: total_odo is session_dist).
FULL_RECORD = {
    "speed": 123.4, "rpm": 6500.0, "max_rpm": 7800.0, "gear": "4", "fuel": 22.5, "max_fuel": 60.0, "fuel_pct": 38,
    "water_temp": 88.5, "oil_temp": 101.0, "turbo": 0.8, "signals": 1, "headlights": 1, "low_beam": 1,
    "high_beam": 0, "wipers": 2, "engine_running": True, "pit_limiter": False, "drs": True, "abs": 2,
    "abs_off": True, "tcs": 1, "tc_off": True, "glow_plug": 0, "tc_debug": "slip 0.1", "car_id": "ks_test",
    "camera": 3, "handbrake": False, "ambient_temp": 24, "clock": "18:45", "trip_km": 12.2, "total_odo": 3.5,
    "seatbelt": 1, "gas": 0, "brake": 12, "battery_volt": 14.2, "oil_pressure": 2.0, "extra_a": False,
    "extra_b": True, "extra_c": False, "extra_d": False, "extra_e": False, "extra_f": False, "cruise_active": True,
    "speed_limiter_active": False, "fog_front": False, "fog_rear": True, "fog_lights": True,
}


def request(sock, path, method="GET", body=b""):
    head = f"{method} {path} HTTP/1.1\r\nHost: x\r\n"
    if method == "POST":
        head += f"Content-Length: {len(body)}\r\n"
    sock.sendall(head.encode() + b"\r\n" + body)
    return read_reply(sock)


def get(path, method="GET", body=b""):
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
        return request(s, path, method, body)


def state():
    return json.loads(get("/api/state?source=phone")[2])


def test_both_routes_reply_exactly(server):
    for path in ("/api/cockpit_poll", "/api/poll_cockpit"):
        status, headers, body = get(path)
        assert status == "HTTP/1.1 200 OK"
        assert body == b'{"command": null, "data": null}'
        assert [h for h in headers if h[0] != "Content-Length"] == JSON_HEAD
        assert ("Content-Length", str(len(body))) in headers

    get("/api/command", "POST", b'{"action": "horn", "app": "cockpit"}')
    get("/api/command", "POST", b'{"command": "hazard"}')
    get("/api/command", "POST", b'{"action": "pause"}')
    assert get("/api/poll_cockpit?speed=1")[2] == b'{"command": "horn", "data": {"action": "horn", "app": "cockpit"}}'
    assert get("/api/cockpit_poll")[2] == b'{"command": "hazard", "data": {"command": "hazard", "action": "hazard"}}'
    assert get("/api/cockpit_poll")[2] == b'{"command": null, "data": null}'
    assert get("/api/wake_check")[2].startswith(b'{"wake": true'), "the media queue is left alone"


def test_record_reaches_state_in_order(server):
    before = state()
    assert "speed" not in before and before["history"] == []
    get("/api/cockpit_poll?" + FULL_QUERY)
    body = get("/api/state?source=phone")[2].decode()
    assert body.endswith(json.dumps(FULL_RECORD)[1:]), body

    get("/api/cockpit_poll?rpm=1000")  # no speed: the record stays
    assert json.loads(get("/api/state?source=phone")[2])["rpm"] == 6500.0

    get("/api/cockpit_poll?speed=0")
    s = state()
    assert (s["rpm"], s["gear"], s["battery_volt"], s["clock"], s["fuel_pct"]) == (0.0, "N", 12.4, "12:00", 0)


def test_odometer_file_under_home(server):
    def odometer(*parts, text):
        path = server.home.joinpath(*parts, "Assetto Corsa", "cfg", "extension", "state", "odometers.ini")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text)

    def total(query):
        get("/api/cockpit_poll?speed=1&" + query)
        return state()["total_odo"]

    assert total("car_id=ks_car&session_dist=1.5") == 1.5
    odometer("Documents", text=b"[cars]\r\nother = 99000\r\n  ks_car = 800\r\n")
    assert total("car_id=ks_car&session_dist=1.5") == 2.3
    odometer("OneDrive", "Documents", text=b"ks_car=12345.9\n")
    assert total("car_id=ks_car&session_dist=1.5") == 13.8, "OneDrive Documents comes before Documents"
    odometer("OneDrive", "Belgeler", text=b"KS_CAR=5000\n")
    assert total("car_id=ks_car") == 12.3, "a file without the car's line passes on"
    assert total("car_id=nobody&odo=500&session_dist=2") == 500.0
    assert total("car_id=nobody&session_dist=2.25") == 2.2


def test_bad_input_is_500_and_the_connection_goes_on(server):
    get("/api/command", "POST", b'{"action": "horn"}')
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
        assert request(s, "/api/cockpit_poll?speed=50&gear=5")[2] == b'{"command": "horn", "data": {"action": "horn"}}'
        get("/api/command", "POST", b'{"action": "wipers"}')
        for bad in ("speed=60&headlights=1.0", "trip=abc", "speed=60&rpm=fast", "extra_a=yes", "odo=x"):
            status, headers, body = request(s, "/api/cockpit_poll?" + bad)
            assert (status, headers, body) == ("HTTP/1.1 500 Internal Server Error",
                                               [("Content-Length", "0"), ("Connection", "keep-alive")], b""), bad
        status, _, body = request(s, "/api/state?source=phone")
        assert status == "HTTP/1.1 200 OK"
        s_state = json.loads(body)
        assert (s_state["speed"], s_state["gear"]) == (50.0, "5"), "the previous record stays"
        assert request(s, "/api/cockpit_poll")[2] == b'{"command": "wipers", "data": {"action": "wipers"}}'
    status, _, body = raw_request(b"POST /api/command HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n\r\n"
                                  b'{"action": "x"}')
    state_copy = json.loads(body)["state"]
    assert state_copy["game_online"] is True and state_copy["last_telem_poll"] == state_copy["last_telemetry_at"]
    assert list(state_copy)[-2:] == ["last_telem_poll", "telemetry"]

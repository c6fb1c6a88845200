"""Rig identity, session code and the QR image across starts of the built server."""
import json
import re

from pairing_support import (CLOUD_HOST, decode_qr, get_json, identity_files, lan_ip, local_link, read_json,
                             request)

DYNAMIC_RE = re.compile(r"^https://" + re.escape(CLOUD_HOST) + r"/\?r=([0-9a-f]{32})&s=([A-Za-z0-9_-]{22})"
                        r"&k=([A-Za-z0-9_-]{43})$")
CODE_RE = re.compile(r"^AC-[23456789ABCDEFGHJKMNPQRSTVWXYZ]{5}$")


def cloud_redirect():
    """The cloud pairing link, as the index redirect gives it in cloud mode."""
    status, headers, _ = request("/")
    assert status == "HTTP/1.1 302 Found"
    return dict(headers)["Location"]


def test_fresh_start_creates_both_files_and_a_second_start_keeps_them(server_factory):
    s = server_factory()
    first = [read_json(p) for p in identity_files(s)]
    base, user = first
    assert re.fullmatch(r"[0-9a-f]{32}", base["rig_id"])
    assert re.fullmatch(r"[0-9a-f]{64}", base["fingerprint"])
    assert CODE_RE.match(base["session_slug"])
    assert isinstance(base["created_at"], float)
    for key in ("rig_id", "fingerprint", "session_slug"):
        assert user[key] == base[key]
    # Files are written with an indent of 2.
    assert identity_files(s)[0].read_text().startswith('{\n  "rig_id": "')
    assert decode_qr(s.base_dir / "qr.png") == local_link(base["session_slug"])

    status, headers, body = request("/api/qr.png")
    assert status == "HTTP/1.1 200 OK"
    assert dict(headers)["Content-Type"] == "image/png" and dict(headers)["Cache-Control"] == "no-cache"
    assert body == (s.base_dir / "qr.png").read_bytes()

    s.stop()
    s.start()
    assert [read_json(p) for p in identity_files(s)] == first, "rig id, fingerprint, code and created_at stay"


def test_cloud_mode_start_shows_the_cloud_link_without_a_code(server_factory):
    s = server_factory(start=False)
    identity_files(s)[0].write_text(json.dumps({"connection_mode": " Cloud ", "note": "kept"}))
    s.start()
    ident = read_json(identity_files(s)[0])
    assert ident["note"] == "kept" and ident["connection_mode"] == " Cloud "
    qr = decode_qr(s.base_dir / "qr.png")
    m = DYNAMIC_RE.match(qr)
    assert m, qr
    assert m.group(1) == ident["rig_id"]
    assert cloud_redirect() == qr + "&code=" + ident["session_slug"]

    # Each start draws a new session id and key; the rig id and code stay.
    s.stop()
    s.start()
    qr2 = decode_qr(s.base_dir / "qr.png")
    assert DYNAMIC_RE.match(qr2).group(1) == ident["rig_id"]
    assert qr2 != qr


def test_regenerate_code_rewrites_files_and_qr(server_factory):
    s = server_factory()
    old = read_json(identity_files(s)[0])
    reply = get_json("/api/regenerate_code")
    assert list(reply) == ["status", "session_slug"] and reply["status"] == "ok"
    code = reply["session_slug"]
    assert CODE_RE.match(code) and code != old["session_slug"]
    for p in identity_files(s):
        now = read_json(p)
        assert now["session_slug"] == code
        assert now["rig_id"] == old["rig_id"] and now["created_at"] == old["created_at"]
    assert decode_qr(s.base_dir / "qr.png") == local_link(code)

    # In cloud mode the new code goes into the cloud pairing link.
    get_json("/api/set_mode?mode=cloud")
    code2 = get_json("/api/regenerate_code")["session_slug"]
    assert decode_qr(s.base_dir / "qr.png") == cloud_redirect()
    assert cloud_redirect().endswith("&code=" + code2)

    s.stop()
    s.start()
    assert read_json(identity_files(s)[1])["session_slug"] == code2, "the new code survives a restart"


def test_regenerate_with_only_the_base_file_creates_no_per_user_file(server_factory):
    s = server_factory()
    user_file = identity_files(s)[1]
    user_file.unlink()  # the start-up write-back made it; take it away while the server runs
    code = get_json("/api/regenerate_code")["session_slug"]
    assert read_json(identity_files(s)[0])["session_slug"] == code
    assert not user_file.exists()


def test_set_mode_switches_qr_and_is_kept_across_starts(server_factory):
    s = server_factory()
    code = read_json(identity_files(s)[0])["session_slug"]

    reply = get_json("/api/set_mode?mode=cloud")
    assert list(reply) == ["status", "mode", "url"]
    assert reply["mode"] == "cloud"
    assert reply["url"] == decode_qr(s.base_dir / "qr.png") == cloud_redirect()
    assert reply["url"].endswith("&code=" + code)
    for p in identity_files(s):
        assert read_json(p)["connection_mode"] == "cloud"

    for query, mode in (("?mode=Cloud", "local"), ("", "local"), ("?mode=cloud", "cloud"), ("?mode=local", "local")):
        reply = get_json("/api/set_mode" + query)
        assert reply["mode"] == mode, query
        assert reply["url"] == decode_qr(s.base_dir / "qr.png")
        if mode == "local":
            assert reply["url"] == f"http://{lan_ip()}:8080/?code={code}"

    get_json("/api/set_mode?mode=cloud")
    s.stop()
    s.start()
    assert DYNAMIC_RE.match(decode_qr(s.base_dir / "qr.png")), "a cloud-mode start shows DYNAMIC_URL"


def test_hand_edited_identity_files_never_stop_the_start(server_factory):
    s = server_factory(start=False)
    base_file, user_file = identity_files(s)
    base_file.write_text("[1, 2]")
    user_file.parent.mkdir(parents=True)
    user_file.write_bytes(b'{"rig_id": "\xff\xfe truncated')
    s.start()
    assert base_file.read_text() == "[1, 2]", "a non-object file is never rewritten"
    ident = read_json(user_file)
    assert re.fullmatch(r"[0-9a-f]{32}", ident["rig_id"])
    assert decode_qr(s.base_dir / "qr.png") == local_link(ident["session_slug"])
    assert get_json("/api/set_mode?mode=cloud")["mode"] == "cloud"
    assert base_file.read_text() == "[1, 2]"


def test_qr_route_without_an_image_answers_404(server_factory):
    s = server_factory()
    (s.base_dir / "qr.png").unlink()
    status, headers, body = request("/qr.png")
    assert status == "HTTP/1.1 404 Not Found"
    assert headers == [("Content-Length", "0"), ("Connection", "keep-alive")]
    assert body == b""

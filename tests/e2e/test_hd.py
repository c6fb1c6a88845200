"""The HD pipeline end to end: a play command, the preparation with the real
extractor and ffmpeg against a local video site, /api/resolve_hd and a ranged
download of /api/hd_video."""
import http.client
import json
import os
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import PORT
from fake_video_site import FakeVideoSite, build_media, format_record, install_extractor_plugin, representation

AVC = "avc1.64001f"
AAC = "mp4a.40.2"


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    return build_media(tmp_path_factory.mktemp("media"))


@pytest.fixture(scope="module")
def site(media):
    with FakeVideoSite(media) as s:
        yield s


def request(method, path, headers=None, body=None, conn=None):
    c = conn or http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    if conn is None:
        c.close()
    return r.status, r.getheaders(), data


def play(video_id, **fields):
    body = json.dumps({"action": "play", "id": video_id, "title": "T", **fields}).encode()
    status, _, _ = request("POST", "/api/command", {"Content-Type": "application/json"}, body)
    assert status == 200


def resolve(video_id, quality=None):
    path = f"/api/resolve_hd?id={video_id}" + (f"&q={quality}" if quality else "")
    status, _, body = request("GET", path)
    assert status == 200
    return json.loads(body)


def resolve_until_done(video_id, quality=None, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        answer = resolve(video_id, quality)
        if not answer.get("pending"):
            return answer
        time.sleep(0.1)
    raise TimeoutError(f"{video_id} still pending after {timeout}s")


def start_server(server_factory, tools=None, path=None):
    """A server with the record plugin in its HOME and optional stand-ins in BASE_DIR/tools."""
    s = server_factory(start=False)
    install_extractor_plugin(s.home)
    for name, what in (tools or {}).items():
        target = s.base_dir / "tools" / name
        target.parent.mkdir(exist_ok=True)
        if isinstance(what, Path):
            target.symlink_to(what)
        else:
            target.write_text(what)
            target.chmod(0o755)
    s.start({"PATH": str(path)} if path else None)
    return s


# Records niceness and arguments of every call, then runs the real ffmpeg.
RECORDING_FFMPEG = """#!/bin/sh
{ nice; for a in "$@"; do printf '%s\\n' "$a"; done; echo --end--; } >> "$0.calls"
exec /usr/bin/ffmpeg "$@"
"""


def ffmpeg_calls(server):
    text = (server.base_dir / "tools" / "ffmpeg.calls").read_text()
    calls = []
    for chunk in text.split("--end--\n"):
        if chunk.strip():
            lines = chunk.splitlines()
            calls.append((int(lines[0]), lines[1:]))
    return calls


def cache_dir(server):
    return server.tmp / "KelvoraHDCache"


def wait_work_folders_gone(server, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not [p for p in cache_dir(server).glob("work_*")]:
            return
        time.sleep(0.05)
    raise AssertionError("work folder left behind")


def ranged_download(url, piece=100_000):
    """The whole file in consecutive ranges over one kept-alive connection."""
    path = url.split(f"127.0.0.1:{PORT}", 1)[1]
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    data, size = b"", None
    while size is None or len(data) < size:
        status, headers, body = request("GET", path, {"Range": f"bytes={len(data)}-{len(data) + piece - 1}"}, conn=conn)
        assert status == 206
        content_range = dict(headers)["Content-Range"]
        assert content_range.startswith(f"bytes {len(data)}-")
        size = int(content_range.rsplit("/", 1)[1])
        data += body
    conn.close()
    return data


def top_level_boxes(data):
    boxes, at = [], 0
    while at + 8 <= len(data):
        size = int.from_bytes(data[at:at + 4], "big")
        kind = data[at + 4:at + 8].decode("latin-1")
        if size == 1:
            size = int.from_bytes(data[at + 8:at + 16], "big")
        boxes.append(kind)
        if size < 8:
            break
        at += size
    return boxes


def probe_streams(data, tmp_path):
    f = tmp_path / "downloaded.mp4"
    f.write_bytes(data)
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name,height",
                          "-of", "json", str(f)], capture_output=True, check=True, timeout=60).stdout
    return {s["codec_type"]: s for s in json.loads(out)["streams"]}


def assert_faststart_mp4(data, tmp_path, video_codec="h264", audio_codec="aac", height=720):
    boxes = top_level_boxes(data)
    assert "moov" in boxes and "mdat" in boxes and boxes.index("moov") < boxes.index("mdat"), boxes
    streams = probe_streams(data, tmp_path)
    assert streams["video"]["codec_name"] == video_codec
    assert streams["video"]["height"] == height
    assert streams["audio"]["codec_name"] == audio_codec


MEDIA_CASES = {
    # name: video file and codecs, audio file and codecs, ffmpeg's codec options, priority raised by
    "copy": ("video_avc.mp4", AVC, "audio_aac.m4a", AAC, ["-c:v", "copy", "-c:a", "copy"], 0),
    "transcode": ("video_vp9.webm", "vp9", "audio_aac.m4a", AAC,
                  ["-c:v", "libx264", "-preset", "ultrafast", "-crf", "21", "-pix_fmt", "yuv420p", "-c:a", "copy"], 10),
    "encode": ("video_avc.mp4", AVC, "audio_opus.webm", "opus", ["-c:v", "copy", "-c:a", "aac", "-b:a", "160k"], 0),
}


@pytest.mark.parametrize("case", list(MEDIA_CASES))
def test_play_prepares_a_faststart_mp4(server_factory, site, case, tmp_path):
    video, vcodec, audio, acodec, codec_args, nicer = MEDIA_CASES[case]
    vid = f"dash{case}01"
    site.add_dash(vid, [representation("v360", video, vcodec, height=360, bandwidth=200000),
                        representation("v720", video, vcodec, height=720),
                        representation("a64", audio, acodec, bandwidth=64000)])
    s = start_server(server_factory, tools={"ffmpeg": RECORDING_FFMPEG})

    play(vid)
    assert request("GET", f"/api/hd_video?id={vid}&q=720")[:3:2] == (404, b""), "nothing to stream yet"
    assert resolve(vid) == {"ok": False, "pending": True}
    answer = resolve_until_done(vid)
    url = f"http://127.0.0.1:{PORT}/api/hd_video?id={vid}&q=720"
    assert answer == {"ok": True, "quality": "720", "url": url}

    data = ranged_download(url)
    assert data == (cache_dir(s) / f"{vid}_720.mp4").read_bytes()
    assert_faststart_mp4(data, tmp_path)

    [(niceness, args)] = ffmpeg_calls(s)
    assert niceness == min(19, os.nice(0) + nicer)
    work = Path(args[4]).parent
    assert work.parent == cache_dir(s) and work.name.startswith(f"work_{vid}_")
    ext = {"mp4": "mp4", "webm": "webm", "m4a": "m4a"}
    assert args == ["-y", "-loglevel", "error", "-i", str(work / f"video.{ext[video.rsplit('.', 1)[1]]}"),
                    "-i", str(work / f"audio.{ext[audio.rsplit('.', 1)[1]]}"), *codec_args,
                    "-movflags", "+faststart", str(work / "out.tmp.mp4")]
    wait_work_folders_gone(s)

    if case == "copy":
        status, headers, body = request("HEAD", f"/api/hd_video?id={vid}&q=720", {"Range": "bytes=0-"})
        assert status == 206 and body == b""
        assert [k for k, _ in headers][:6] == ["Content-Type", "Accept-Ranges", "Content-Range", "Content-Length",
                                               "Cache-Control", "Connection"]
        assert dict(headers)["Content-Range"] == f"bytes 0-{len(data) - 1}/{len(data)}"
        status, _, tail = request("GET", f"/api/hd_video?id={vid}&q=720", {"Range": "bytes=-500"})
        assert (status, tail) == (206, data[-500:])
        status, _, whole = request("GET", f"/api/hd_video?id={vid}&q=720")
        assert (status, whole) == (200, data)


def avc_record(vid, video_file="video_avc.mp4", **more):
    return {"id": vid, "title": "Test video", "duration": 2.0, "formats": [
        format_record("a64", "audio_aac.m4a", acodec=AAC, abr=64),
        format_record("v720", video_file, vcodec=AVC, height=720, ext="mp4", tbr=900),
    ], **more}


def test_direct_download_needs_no_second_extraction(server_factory, site, tmp_path):
    vid = "recdirect01"
    site.add_record(vid, avc_record(vid))
    s = start_server(server_factory)
    play(vid)
    answer = resolve_until_done(vid)
    assert answer["ok"] is True
    assert_faststart_mp4(ranged_download(answer["url"]), tmp_path)
    assert site.count(rf"^/meta\?v={vid}$") == 1, "the downloads used the probed records"
    wait_work_folders_gone(s)


def test_tiny_direct_download_falls_back_to_the_format_id(server_factory, site, tmp_path):
    vid = "rectiny001"
    # The probe sees a video URL that yields 5000 bytes; the second extraction
    # (the download by format id) sees the real file.
    site.add_record(vid, lambda n: avc_record(vid, "tiny.mp4" if n == 1 else "video_avc.mp4"))
    start_server(server_factory)
    play(vid)
    answer = resolve_until_done(vid)
    assert answer["ok"] is True, answer
    assert_faststart_mp4(ranged_download(answer["url"]), tmp_path)
    assert site.count(rf"^/meta\?v={vid}$") == 2


def test_concurrent_resolves_share_one_job(server_factory, site):
    vid = "recshared01"
    site.add_record(vid, avc_record(vid), delay=1.5)
    start_server(server_factory)
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(resolve(vid))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == [{"ok": False, "pending": True}] * 2
    assert resolve_until_done(vid)["ok"] is True
    assert site.count(rf"^/meta\?v={vid}$") == 1


REFUSALS = [
    ("reclive001", {"is_live": True}, "live_stream"),
    ("reclong001", {"duration": 1800.5}, "too_long"),
    ("dashnosep01", None, "no_separate_hd_streams"),
]


@pytest.mark.parametrize("vid,changes,reason", REFUSALS)
def test_refusals_come_before_any_download(server_factory, site, vid, changes, reason):
    if changes is None:
        site.add_dash(vid, [representation("v1440", "video_avc.mp4", AVC, height=1440),
                            representation("v240", "video_avc.mp4", AVC, height=240),
                            representation("muxed", "video_avc.mp4", f"{AVC},{AAC}", height=720),
                            representation("a64", "audio_aac.m4a", AAC)])
    else:
        site.add_record(vid, avc_record(vid, **changes))
    start_server(server_factory)
    media_before = site.count(r"^/media/")
    assert resolve_until_done(vid) == {"ok": False, "pending": False, "reason": reason}
    assert site.count(r"^/media/") == media_before
    probes = site.count(rf"\?v={vid}$")
    assert resolve(vid) == {"ok": False, "pending": False, "reason": reason}, "a failed job answers for 30 s"
    assert site.count(rf"\?v={vid}$") == probes


FAILING_FFMPEG = """#!/bin/sh
echo "first complaint" >&2
echo "Conversion failed because $(printf 'x%.0s' $(seq 1 300))" >&2
exit 1
"""


@pytest.mark.parametrize("case", ["ffmpeg_missing", "extractor_missing", "ffmpeg_fails"])
def test_missing_and_failing_tools(server_factory, site, tmp_path, case):
    vid = f"dashtool{case.split('_')[0][:4]}{case.split('_')[1][:4]}"
    site.add_dash(vid, [representation("v720", "video_avc.mp4", AVC, height=720),
                        representation("a64", "audio_aac.m4a", AAC)])
    empty_path = tmp_path / "empty-bin"
    empty_path.mkdir()
    if case == "ffmpeg_missing":
        s = start_server(server_factory, path=empty_path)
    elif case == "extractor_missing":
        s = start_server(server_factory, tools={"ffmpeg": Path("/usr/bin/ffmpeg")}, path=empty_path)
    else:
        s = start_server(server_factory, tools={"ffmpeg": FAILING_FFMPEG})
    play(vid)
    answer = resolve_until_done(vid)
    assert answer["ok"] is False and answer["pending"] is False
    if case == "ffmpeg_missing":
        assert answer["reason"] == "ffmpeg_not_found"
    elif case == "extractor_missing":
        assert answer["reason"] == "extractor_not_installed"
    else:
        assert answer["reason"].startswith("ffmpeg: Conversion failed because xxx")
        assert len(answer["reason"]) == 120
        wait_work_folders_gone(s)
        assert not (cache_dir(s) / f"{vid}_720.mp4").exists()
    assert request("GET", f"/api/hd_video?id={vid}&q=720")[0] == 404


def test_bad_ids_never_reach_the_pipeline(server_factory, site):
    s = start_server(server_factory)
    for bad in ("abcde", "abcdefghijklmnopqrstu", "..%2F..%2Fetc", "abc%20def"):
        assert resolve(bad) == {"ok": False, "pending": False, "reason": "invalid_id"}
        assert request("GET", f"/api/hd_video?id={bad}&q=720")[:3:2] == (404, b"")
    assert not cache_dir(s).exists()

"""A small video site on loopback for the HD pipeline tests and benchmarks.

For /watch?v=<id> it serves a DASH manifest (application/dash+xml) whose
representations are separate video-only and audio-only files, which the real
extractor reads with its generic extractor. For ids that begin with "rec" it
serves, through a small extractor plugin installed in the server's HOME, a
metadata record of our own: that is how the tests get formats with direct
HTTPS-protocol URLs, live streams and long videos, which a DASH manifest
cannot express. Media files are served with byte ranges.
"""
import json
import re
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

PORT = 18480
ORIGIN = f"http://127.0.0.1:{PORT}"

PLUGIN = '''
from yt_dlp.extractor.common import InfoExtractor


class KelvoraTestRecordIE(InfoExtractor):
    """Returns the record that the test site holds for the id."""
    _VALID_URL = r'http://127\\.0\\.0\\.1:%d/watch\\?v=(?P<id>rec[\\w-]+)'

    def _real_extract(self, url):
        video_id = self._match_id(url)
        return self._download_json('http://127.0.0.1:%d/meta?v=' + video_id, video_id)
''' % (PORT, PORT)


def install_extractor_plugin(home: Path):
    """Puts the record plugin where the extractor looks for the user's plugins."""
    folder = home / ".config" / "yt-dlp" / "plugins" / "kelvora_test" / "yt_dlp_plugins" / "extractor"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "kelvora_test_record.py").write_text(PLUGIN)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True, timeout=300)


def build_media(folder: Path, seconds=2, height=720, crf=32):
    """Video-only and audio-only test files made with lavfi sources."""
    folder.mkdir(parents=True, exist_ok=True)
    width = height * 16 // 9
    src = ["-f", "lavfi", "-i", f"testsrc2=size={width}x{height}:rate=30:duration={seconds}"]
    sine = ["-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}"]
    ffmpeg(*src, "-c:v", "libx264", "-preset", "ultrafast", "-crf", str(crf), "-pix_fmt", "yuv420p", "-an",
           str(folder / "video_avc.mp4"))
    ffmpeg(*src, "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "400k", "-an",
           str(folder / "video_vp9.webm"))
    ffmpeg(*sine, "-c:a", "aac", "-b:a", "64k", "-vn", str(folder / "audio_aac.m4a"))
    ffmpeg(*sine, "-c:a", "libopus", "-b:a", "48k", "-vn", str(folder / "audio_opus.webm"))
    (folder / "tiny.mp4").write_bytes((folder / "video_avc.mp4").read_bytes()[:5000])
    return folder


MIME = {".mp4": "video/mp4", ".webm": "video/webm", ".m4a": "audio/mp4"}


def representation(rep_id, file, codecs, height=None, fps=30, bandwidth=500000):
    """One DASH representation; video when it has a height, audio otherwise."""
    return {"id": rep_id, "file": file, "codecs": codecs, "height": height, "fps": fps, "bandwidth": bandwidth}


def dash_manifest(reps):
    sets = []
    for rep in reps:
        kind = "video" if rep["height"] else "audio"
        mime = MIME[Path(rep["file"]).suffix]
        if kind == "audio":
            mime = mime.replace("video/", "audio/")
            size = 'audioSamplingRate="44100"'
        else:
            size = f'width="{rep["height"] * 16 // 9}" height="{rep["height"]}" frameRate="{rep["fps"]}"'
        sets.append(
            f'<AdaptationSet contentType="{kind}" mimeType="{mime}">'
            f'<Representation id="{rep["id"]}" codecs="{rep["codecs"]}" bandwidth="{rep["bandwidth"]}" {size}>'
            f'<BaseURL>{ORIGIN}/media/{rep["file"]}</BaseURL></Representation></AdaptationSet>')
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT2S" '
            'minBufferTime="PT1S" profiles="urn:mpeg:dash:profile:isoff-on-demand:2011"><Period>'
            + "".join(sets) + "</Period></MPD>")


def format_record(format_id, file, vcodec="none", acodec="none", height=None, ext=None, protocol="https", **more):
    """A format of a metadata record with its direct URL on the test site."""
    f = {"format_id": format_id, "url": f"{ORIGIN}/media/{file}", "protocol": protocol,
         "ext": ext or Path(file).suffix[1:], "vcodec": vcodec, "acodec": acodec}
    if height:
        f.update(height=height, width=height * 16 // 9, fps=30)
    f.update(more)
    return f


class FakeVideoSite:
    """The site on 127.0.0.1:18480, served from a thread of the test process."""

    def __init__(self, media: Path):
        self.media = media
        self.videos = {}   # id -> list of representations
        self.records = {}  # id -> record, or a function of the request count giving one
        self.delays = {}   # id -> seconds to wait before answering /watch or /meta
        self.log = []
        self.lock = threading.Lock()
        self.httpd = None
        self.thread = None

    def add_dash(self, video_id, reps, delay=0.0):
        self.videos[video_id] = reps
        self.delays[video_id] = delay

    def add_record(self, video_id, record, delay=0.0):
        assert video_id.startswith("rec")
        self.records[video_id] = record
        self.delays[video_id] = delay

    def count(self, pattern):
        with self.lock:
            return sum(1 for path in self.log if re.search(pattern, path))

    def start(self):
        site = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                self.do_GET(head=True)

            def do_GET(self, head=False):
                self.is_head = head
                with site.lock:
                    site.log.append(self.path)
                m = re.match(r"^/(watch|meta)\?v=([\w-]+)$", self.path)
                if m:
                    return self.page(m.group(1), m.group(2))
                m = re.match(r"^/media/([\w.-]+)$", self.path)
                if m and (site.media / m.group(1)).is_file():
                    return self.media_file(site.media / m.group(1), head)
                self.reply(404, b"not here", "text/plain")

            def page(self, kind, video_id):
                time.sleep(site.delays.get(video_id, 0))
                if kind == "watch" and video_id in site.videos:
                    body = dash_manifest(site.videos[video_id]).encode()
                    return self.reply(200, body, "application/dash+xml")
                if kind == "meta" and video_id in site.records:
                    record = site.records[video_id]
                    if callable(record):
                        record = record(site.count(rf"^/meta\?v={video_id}$"))
                    return self.reply(200, json.dumps(record).encode(), "application/json")
                self.reply(404, b"no such video", "text/plain")

            def media_file(self, path, head):
                size = path.stat().st_size
                m = re.match(r"^bytes=(\d*)-(\d*)$", self.headers.get("Range", ""))
                status, start, end = 200, 0, size - 1
                if m and (m.group(1) or m.group(2)):
                    status = 206
                    if m.group(1):
                        start = int(m.group(1))
                        end = min(int(m.group(2)), end) if m.group(2) else end
                    else:
                        start = max(0, size - int(m.group(2)))
                extra = {"Content-Range": f"bytes {start}-{end}/{size}"} if status == 206 else {}
                self.head(status, end - start + 1, MIME.get(path.suffix, "application/octet-stream"), extra)
                if head:
                    return
                with open(path, "rb") as f:
                    f.seek(start)
                    left = end - start + 1
                    while left > 0:
                        piece = f.read(min(left, 1 << 20))
                        if not piece:
                            break
                        self.wfile.write(piece)
                        left -= len(piece)

            def head(self, status, length, content_type, extra=None):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(length))
                self.send_header("Accept-Ranges", "bytes")
                for k, v in (extra or {}).items():
                    self.send_header(k, v)
                self.end_headers()

            def reply(self, status, body, content_type):
                self.head(status, len(body), content_type)
                if not self.is_head:
                    self.wfile.write(body)

        ThreadingHTTPServer.allow_reuse_address = True
        self.httpd = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        if self.httpd:
            self.httpd.shutdown()
            self.httpd.server_close()
            self.thread.join(timeout=10)
            self.httpd = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

"""HD preparation time, from the play command to the ready answer of /api/resolve_hd,
for a 60-second 1080p H.264+AAC clip on the local video site, against the same two
extractor downloads and the ffmpeg join run by hand in the same run; the transcode
case (VP9 720p) is reported too. Loopback only; every process started here is
stopped by its PID."""
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
from harness import SOURCE_DIR, KelvoraServer, request  # noqa: E402

sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))
from fake_video_site import ORIGIN, FakeVideoSite, ffmpeg, representation  # noqa: E402

REPEATS = 3
MEDIA = Path(tempfile.gettempdir()) / "kelvora-bench-hd-media-v1"
TRANSFER = ["--concurrent-fragments", "4", "--http-chunk-size", "2097152", "--fixup", "never"]
QUIET = ["--ignore-config", "--quiet", "--no-warnings", "--no-progress"]


def build_media():
    """60-second clips, made once and kept between runs."""
    done = MEDIA / "complete"
    if done.exists():
        return
    MEDIA.mkdir(parents=True, exist_ok=True)
    src = lambda size: ["-f", "lavfi", "-i", f"testsrc2=size={size}:rate=30:duration=60"]
    ffmpeg(*src("1920x1080"), "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M",
           "-bufsize", "8M", "-pix_fmt", "yuv420p", "-an", str(MEDIA / "video_1080.mp4"))
    ffmpeg(*src("1280x720"), "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "2M",
           "-an", str(MEDIA / "video_vp9_720.webm"))
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=60", "-c:a", "aac", "-b:a", "128k", "-vn",
           str(MEDIA / "audio.m4a"))
    done.write_text("ok\n")


def call(server, method, path, body=None):
    headers = {"Content-Type": "application/json"} if body else {}
    return json.loads(request(server.url(path), method, body, headers, timeout=120)[1])


def prepare_through_server(server, vid, quality):
    started = time.monotonic()
    call(server, "POST", "/api/command", json.dumps({"action": "play", "id": vid, "quality": quality}).encode())
    deadline = started + 600
    while time.monotonic() < deadline:
        answer = call(server, "GET", f"/api/resolve_hd?id={vid}&q={quality}")
        if not answer.get("pending"):
            assert answer.get("ok"), answer
            return time.monotonic() - started
    raise TimeoutError(vid)


def prepare_by_hand(vid, video_id, audio_id, codec_args, work):
    work.mkdir(parents=True)
    url = f"{ORIGIN}/watch?v={vid}"
    started = time.monotonic()
    downloads = [subprocess.Popen(["yt-dlp", *QUIET, f"--format={fid}", f"--output={label}.%(ext)s",
                                   "--force-overwrites", *TRANSFER, "--", url], cwd=work)
                 for fid, label in ((video_id, "video"), (audio_id, "audio"))]
    for d in downloads:
        assert d.wait(timeout=600) == 0
    video = next(work.glob("video.*"))
    audio = next(work.glob("audio.*"))
    subprocess.run(["ffmpeg", "-y", "-loglevel", "error", "-i", str(video), "-i", str(audio), *codec_args,
                    "-movflags", "+faststart", str(work / "out.mp4")], check=True, timeout=600)
    return time.monotonic() - started


def probe_alone(vid):
    started = time.monotonic()
    subprocess.run(["yt-dlp", *QUIET, "--dump-single-json", "--skip-download", "--no-check-formats",
                    "--extractor-args", "youtube:skip=dash,hls,translated_subs", "--", f"{ORIGIN}/watch?v={vid}"],
                   stdout=subprocess.DEVNULL, check=True, timeout=120)
    return time.monotonic() - started


CASES = [
    # name, quality, representations, video format id, codec options by hand, target
    ("copy 1080p H.264+AAC", "1080",
     [representation("v1080", "video_1080.mp4", "avc1.640028", height=1080, bandwidth=4000000),
      representation("a128", "audio.m4a", "mp4a.40.2", bandwidth=128000)],
     "v1080", ["-c", "copy"], 1.3),
    ("transcode 720p VP9+AAC", "720",
     [representation("vp720", "video_vp9_720.webm", "vp9", height=720, bandwidth=2000000),
      representation("a128", "audio.m4a", "mp4a.40.2", bandwidth=128000)],
     "vp720", ["-c:v", "libx264", "-preset", "ultrafast", "-crf", "21", "-pix_fmt", "yuv420p", "-c:a", "copy"], None),
]


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    if "KELVORA_VIDEO_WEB_ORIGIN:STRING=http://127.0.0.1:18480" not in (build / "CMakeCache.txt").read_text():
        print("hd_prepare: skipped, the build does not reach the local video site "
              "(configure it with KELVORA_VIDEO_WEB_ORIGIN=http://127.0.0.1:18480)")
        return
    build_media()
    site = FakeVideoSite(MEDIA).start()
    try:
        with KelvoraServer(build) as server, \
                tempfile.TemporaryDirectory(prefix="kelvora-bench-hd-prepare-") as by_hand:
            sizes = {p.name: p.stat().st_size / 1e6 for p in MEDIA.iterdir() if p.suffix != ""}
            print(f"hd_prepare: play command to ready, median of {REPEATS}; media " +
                  ", ".join(f"{k} {v:.1f} MB" for k, v in sorted(sizes.items())))
            for n, case in enumerate(CASES):
                run_case(server, site, Path(by_hand), n, *case)
    finally:
        site.stop()


def run_case(server, site, by_hand, n, name, quality, reps, video_id, codec_args, target):
    ours, ref = [], []
    for i in range(REPEATS):
        vid = f"benchprep{n}r{i}"
        site.add_dash(vid, reps)
        ref.append(prepare_by_hand(vid, video_id, "a128", codec_args, by_hand / vid))
        ours.append(prepare_through_server(server, vid, quality))
    probe = probe_alone(f"benchprep{n}r0")
    a, b = statistics.median(ours), statistics.median(ref)
    verdict = f"  target at most {target:.1f} x -> {'met' if a / b <= target else 'NOT met'}" if target else ""
    print(f"  {name:<24} server {a:6.2f} s  by hand {b:6.2f} s  ratio {a / b:.2f}  "
          f"(metadata probe alone {probe:.2f} s){verdict}")


if __name__ == "__main__":
    main()

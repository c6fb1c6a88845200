"""/api/hd_video throughput for a 200 MB cached file, downloaded whole and in 2 MiB
ranges by 1 and 4 parallel clients, against nginx serving the same file in the
same run. Loopback only; every process started here is stopped by its PID."""
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
from harness import KelvoraServer, Nginx, request, wrk  # noqa: E402

FILE_BYTES = 200 * 1000 * 1000
PIECE = 2 * 1024 * 1024
SECONDS = 5
VIDEO = "benchstream01"


def write_video(path):
    with open(path, "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(FILE_BYTES // len(block)):
            f.write(block)
        f.write(block[:FILE_BYTES % len(block)])


def ranges_script(path):
    # Each wrk thread walks the file in 2 MiB ranges, starting at its own place.
    path.write_text(f"""
local size, piece, n = {FILE_BYTES}, {PIECE}, 0
function setup(thread) thread:set("offset", math.random(0, 99)) end
function init(args) n = offset or 0 end
function request()
  local first = (n * piece) % size
  n = n + 1
  local last = math.min(first + piece - 1, size - 1)
  return wrk.format(nil, nil, {{["Range"] = "bytes=" .. first .. "-" .. last}})
end
""")
    return path


def check_same(url, expected):
    status, body = request(url, headers={"Range": "bytes=1000000-1099999"}, timeout=30)
    assert status == 206 and body == expected, (url, status)


def megabytes_per_s(url, clients, script):
    return wrk(url, clients, SECONDS, threads=clients, script=script, timeout=30, check=True)["mb_per_s"]


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    with KelvoraServer(build) as server:
        cache = server.tmp / "KelvoraHDCache"
        cache.mkdir(parents=True)
        name = f"{VIDEO}_720.mp4"
        write_video(cache / name)
        expected = (cache / name).read_bytes()[1000000:1100000]
        # nginx's workers drop root: they need to reach the file.
        for d in (server.root, server.tmp, cache):
            d.chmod(0o755)
        (cache / name).chmod(0o644)
        with Nginx(www=cache, default_type="video/mp4", tcp_nopush=True) as nginx:
            ours = server.url(f"/api/hd_video?id={VIDEO}&q=720")
            theirs = nginx.url(name)
            check_same(ours, expected)
            check_same(theirs, expected)
            script = ranges_script(server.root / "ranges.lua")

            print(f"hd_stream: {FILE_BYTES // 10**6} MB file, {SECONDS} s per figure, MB/s (10^6 bytes)")
            worst = None
            for mode, lua in (("whole file", None), ("2 MiB ranges", script)):
                for clients in (1, 4):
                    ref = megabytes_per_s(theirs, clients, lua)
                    got = megabytes_per_s(ours, clients, lua)
                    ratio = got / ref
                    worst = ratio if worst is None else min(worst, ratio)
                    print(f"  {mode:<13} {clients} client{'s' if clients > 1 else ' '}  /api/hd_video {got:9.1f}  "
                          f"nginx {ref:9.1f}  ratio {ratio:.2f}")
            print(f"  target: at least 0.80 x nginx in every row -> {'met' if worst >= 0.8 else 'NOT met'} "
                  f"(lowest {worst:.2f})")


if __name__ == "__main__":
    main()

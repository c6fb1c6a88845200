#!/usr/bin/env bash
# /api/hd_video throughput for a 200 MB cached file, downloaded whole and in
# 2 MiB ranges by 1 and 4 parallel clients, against nginx serving the same file
# in the same run. Argument: the release build folder. Uses the fixed port 8080:
# run it under the shared e2e lock. Every process started here is stopped by PID.
exec /usr/bin/python3 "$(dirname "$0")/hd_stream.py" "${1:-build}"

#!/usr/bin/env bash
# HD preparation time, from the play command to the ready answer of
# /api/resolve_hd, for a 60-second 1080p H.264+AAC clip on the local video site,
# against the same two extractor downloads and the ffmpeg join run by hand in the
# same run; the transcode case (VP9 720p) is reported too. Argument: the release
# build folder, configured with KELVORA_VIDEO_WEB_ORIGIN=http://127.0.0.1:18480.
# Uses the fixed ports 8080 and 18480: run it under the shared e2e lock. Every
# process started here is stopped by its PID.
exec /usr/bin/python3 "$(dirname "$0")/hd_prepare.py" "${1:-build}"

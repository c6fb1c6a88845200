#!/usr/bin/env bash
# Cockpit poll throughput against nginx, the cost of the odometer lookup, and
# /api/state latency while the game polls. Argument: the release build folder.
# Uses the fixed port 8080: run it under the shared e2e lock.
exec /usr/bin/python3 "$(dirname "$0")/cockpit_poll.py" "${1:-build}"

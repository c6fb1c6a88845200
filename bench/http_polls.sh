#!/usr/bin/env bash
# Poll throughput and latency against nginx, and memory with idle connections.
exec /usr/bin/python3 "$(dirname "$0")/http_polls.py" "${1:-build}"

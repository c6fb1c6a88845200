#!/usr/bin/env bash
# Runs every benchmark against the release build given as $1 (default: build).
# Each prints its own figures and its ratio against the same-run reference.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
for exe in "$build"/bench/bench_*; do
  [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe" --benchmark_min_time=0.5
done
for script in "$here"/*.sh; do
  [ "$(basename "$script")" = run_all.sh ] && continue
  echo "== $(basename "$script" .sh)"
  bash "$script" "$build"
done

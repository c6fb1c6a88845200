#!/usr/bin/env bash
# Installs the Debian packages the server, its tests and its benchmarks need.
# Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev openssl
  libqrencode-dev libpng-dev libzip-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  yt-dlp ffmpeg
  python3 python3-pytest python3-websockets python3-requests
  wrk nginx-light zbar-tools
)

# `install-deps.sh fuzz` adds the clang toolchain of the fuzz build.
[ "${1:-}" = fuzz ] && packages+=(clang libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"

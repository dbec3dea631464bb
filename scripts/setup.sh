#!/usr/bin/env bash
# Installs what building, testing and benchmarking stage_wall needs on Debian 12 (skipping what is
# already installed), then configures and builds into ./build (or $BUILD_DIR).
# Extra CMake arguments are passed on: scripts/setup.sh -DSHEETS_ORIGIN=http://127.0.0.1:9000
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ make cmake pkg-config ca-certificates tzdata
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  golang-github-gogo-googleapis-dev libabsl-dev libboost-dev libcurl4-openssl-dev
  libsimdjson-dev libicu-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev python3 curl
  wrk nghttp2-client nginx-light
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "setup: installing ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}"
fi

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" "$@"
cmake --build "$build_dir" -j "$(nproc)"

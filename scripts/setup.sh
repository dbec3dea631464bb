#!/usr/bin/env bash
# Installs what building, testing, packaging and benchmarking stage_wall needs on Debian 12 (skipping
# what is already installed; as root directly, otherwise through sudo), then configures and builds.
#
#   scripts/setup.sh                       the normal build, into ./build
#   scripts/setup.sh --preset asan         a preset of CMakePresets.json (asan, tsan, fuzz)
#   scripts/setup.sh --no-build            install and configure only
#   scripts/setup.sh -DSHEETS_ORIGIN=...   further arguments go to CMake
#
# BUILD_DIR overrides the preset's build folder (build, or build-<preset>), JOBS the number of
# parallel compile jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=default
build=1
while [ $# -gt 0 ]; do
  case $1 in
    --preset) preset=${2:?--preset needs a name}; shift 2 ;;
    --no-build) build=0; shift ;;
    *) break ;;
  esac
done

packages=(
  # toolchain and build
  g++ make cmake pkg-config git ca-certificates tzdata
  # libraries
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  golang-github-gogo-googleapis-dev libabsl-dev libboost-dev libcurl4-openssl-dev
  libsimdjson-dev libicu-dev libgtest-dev libgmock-dev libbenchmark-dev libxxhash-dev libnghttp2-dev
  libqrencode-dev zlib1g-dev
  # fuzzing (libFuzzer comes with clang's runtime)
  clang libclang-rt-14-dev
  # test scripts and tools, packaging (cpack's DEB generator runs dpkg-shlibdeps and file),
  # unit file checks (systemd-analyze)
  python3 curl procps file dpkg-dev systemd
  # the demo's gRPC client (scripts/grpc_call.py) and its test; the health and reflection test
  python3-grpcio python3-protobuf
  # the package's checks: lintian and hardening-check (devscripts), the man page rendered by man;
  # promtool checks /metrics
  lintian devscripts man-db prometheus
  # the wall's tests and screenshots in a real browser, a real calendar parser and a real feed
  # reader; DejaVu is the font every Debian desktop has
  chromium python3-icalendar python3-feedparser fonts-dejavu-core
  # the wall's QR code drawn (rsvg-convert, also for internal/web/wall/page/make_icons.sh) and read
  # back as a phone would
  librsvg2-bin zbar-tools
  # load tools and baselines of the benchmarks
  wrk nghttp2-client nginx-light
  # scripts/minimal_debian_check.sh makes its minimal roots with it
  debootstrap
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
[ "$preset" = default ] || build_dir=${BUILD_DIR:-build-$preset}
cmake --preset "$preset" -B "$build_dir" "$@"
[ "$build" -eq 0 ] || cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"

#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh), builds and runs the whole test suite with CTest.
#
#   scripts/test.sh                  the normal build
#   scripts/test.sh --preset asan    the suite under ASan + UBSan (tsan: under TSan)
#
# Further arguments go to CMake; BUILD_DIR and JOBS as for scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=default
if [ "${1:-}" = --preset ]; then
  preset=${2:?--preset needs a name}
  shift 2
fi
build_dir=${BUILD_DIR:-build}
[ "$preset" = default ] || build_dir=${BUILD_DIR:-build-$preset}

BUILD_DIR=$build_dir scripts/setup.sh --preset "$preset" "$@"
# The test preset brings the sanitizer options; --test-dir follows BUILD_DIR.
ctest --preset "$preset" --test-dir "$build_dir" -j "${JOBS:-$(nproc)}"

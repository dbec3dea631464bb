#!/usr/bin/env bash
# Builds every libFuzzer target (the fuzz preset: clang, ASan + UBSan) and runs it.
#
#   scripts/fuzz.sh          CI's smoke run: the CTest tests <target>_smoke that the folders register
#                            for their targets in fuzz builds (a few seconds each, on their seeds)
#   scripts/fuzz.sh 300      each smoke test's command, but for 300 seconds
#
# A target without a smoke test runs on its own for 10 seconds (or the given time), seeded from
# `fuzz_corpus/` beside its CMakeLists.txt if there is one. Findings fail the run; libFuzzer leaves
# the input that crashed in the test's working directory (build-fuzz/artifacts/ for a timed run). BUILD_DIR and JOBS as for
# scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
seconds=${1:-}
build_dir=${BUILD_DIR:-build-fuzz}
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

BUILD_DIR=$build_dir scripts/setup.sh --preset fuzz --no-build
# Only the fuzz targets (and what they link) are built; the tests are built and run by the others.
mapfile -t targets < <(cmake --build "$build_dir" --target help |
  sed -nE 's/^\.\.\. ([A-Za-z0-9_]+_fuzz)( .*)?$/\1/p')
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets"
  exit 0
fi
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"

# The smoke tests by name, with their command lines and working directories.
smoke=$(ctest --test-dir "$build_dir" -R '_fuzz_smoke$' --show-only=json-v1 | python3 -c '
import json, shlex, sys
for t in json.load(sys.stdin)["tests"]:
    wd = next((p["value"] for p in t.get("properties", []) if p["name"] == "WORKING_DIRECTORY"),
              sys.argv[1])
    print(t["name"], shlex.quote(wd), " ".join(shlex.quote(a) for a in t["command"]))
' "$build_dir/artifacts")

failed=0
if [ -z "$seconds" ] && [ -n "$smoke" ]; then
  ctest --test-dir "$build_dir" -R '_fuzz_smoke$' --output-on-failure -j "${JOBS:-$(nproc)}" ||
    failed=1
elif [ -n "$smoke" ]; then
  mkdir -p "$build_dir/artifacts"
  while read -r name wd cmd; do
    echo "fuzz: $name for $seconds s"
    # libFuzzer takes the last of repeated flags.
    (eval "cd $wd && $cmd -max_total_time=$seconds -print_final_stats=1") || {
      echo "fuzz: $name FAILED"
      failed=1
    }
  done <<<"$smoke"
fi

# Targets that registered no smoke test.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for t in "${targets[@]}"; do
  grep -q "^${t}_smoke " <<<"$smoke" && continue
  exe=$(find "$build_dir" -type f -perm -u+x -name "$t" -not -path '*/CMakeFiles/*' | head -n1)
  rel=$(dirname "${exe#"$build_dir"/}")
  corpus=()
  [ -d "$src/$rel/fuzz_corpus" ] && corpus=("$src/$rel/fuzz_corpus")
  mkdir -p "$scratch/$t"
  echo "fuzz: $t (no smoke test) for ${seconds:-10} s"
  "$exe" -max_total_time="${seconds:-10}" -print_final_stats=1 "$scratch/$t" "${corpus[@]}" ||
    { echo "fuzz: $t FAILED"; failed=1; }
done
[ "$failed" -eq 0 ]

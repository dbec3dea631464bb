#!/usr/bin/env bash
# Builds every libFuzzer target (the fuzz preset: clang, ASan + UBSan) and runs each for a while,
# seeded from the `fuzz_corpus/` folder beside its CMakeLists.txt (or `fuzz_corpus/<target>/`).
# New inputs go to a scratch folder, never into the repository; a crash leaves its input in
# build-fuzz/artifacts/.
#
#   scripts/fuzz.sh          10 seconds a target (CI's smoke run: it builds and it starts)
#   scripts/fuzz.sh 300      five minutes a target
#
# BUILD_DIR and JOBS as for scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
seconds=${1:-10}
build_dir=${BUILD_DIR:-build-fuzz}

BUILD_DIR=$build_dir scripts/setup.sh --preset fuzz --no-build
# Only the fuzz targets (and what they link) are built; the tests are built and run by the others.
mapfile -t targets < <(cmake --build "$build_dir" --target help |
  sed -nE 's/^\.\.\. ([A-Za-z0-9_]+_fuzz)( .*)?$/\1/p')
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets"
  exit 0
fi
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
artifacts=$build_dir/artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
passed=0
failed=0
for t in "${targets[@]}"; do
  exe=$(find "$build_dir" -type f -perm -u+x -name "$t" -not -path '*/CMakeFiles/*' | head -n1)
  rel=$(dirname "${exe#"$build_dir"/}")
  corpus=()
  if [ -d "$src/$rel/fuzz_corpus/$t" ]; then
    corpus=("$src/$rel/fuzz_corpus/$t")
  elif [ -d "$src/$rel/fuzz_corpus" ]; then
    corpus=("$src/$rel/fuzz_corpus")
  fi
  mkdir -p "$scratch/$t"
  log=$build_dir/$t.log
  if "$exe" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
    "$scratch/$t" "${corpus[@]}" >"$log" 2>&1; then
    echo "fuzz: $t passed: $(grep -m1 -oE 'stat::number_of_executed_units: *[0-9]+' "$log" |
      grep -oE '[0-9]+$') runs in ${seconds} s, corpus ${corpus[*]:-(none)}"
    passed=$((passed + 1))
  else
    echo "fuzz: $t FAILED, log $log:"
    tail -n 40 "$log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

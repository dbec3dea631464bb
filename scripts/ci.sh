#!/usr/bin/env bash
# The checked builds, one stage after the other, stopping at the first failure:
#   normal  scripts/test.sh: the normal build and the whole suite
#   fuzz    scripts/fuzz.sh: every fuzz target builds and its smoke test runs without a finding
#   asan    the whole suite under ASan + UBSan (GCC); any report fails the test it happens in
#   tsan    the whole suite under TSan (GCC); any report fails the test it happens in
#
#   scripts/ci.sh               all stages, in this order
#   scripts/ci.sh asan tsan     the named stages
set -euo pipefail
cd "$(dirname "$0")/.."

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(normal fuzz asan tsan)
start=$SECONDS
for stage in "${stages[@]}"; do
  echo "ci: stage $stage starts after $((SECONDS - start)) s"
  case $stage in
    normal) scripts/test.sh ;;
    fuzz) scripts/fuzz.sh ;;
    asan | tsan) scripts/test.sh --preset "$stage" ;;
    *) echo "ci: unknown stage $stage" >&2; exit 2 ;;
  esac
done

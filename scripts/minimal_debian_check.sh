#!/usr/bin/env bash
# Proves that the README's two commands work on a minimal Debian 12: makes a
# `debootstrap --variant=minbase bookworm` root (or reuses one), puts a clean clone of this
# repository's HEAD into it and runs, inside it as root,
#   scripts/setup.sh                   with the Debian mirror reachable (installs and builds),
#   build/cmd/stage_wall/stage_wall    for 5 seconds: it must start serving and keep running,
#   scripts/test.sh                    the whole suite;
# then builds the Debian package there, installs it with apt into a second, untouched minimal root
# (so the package's dependencies alone must bring every library) and runs the installed binary.
# The service and the suite run in a network namespace of their own (loopback only), so they
# neither reach out nor collide with ports in use on this machine.
#
#   sudo scripts/minimal_debian_check.sh [OPTIONS] [ROOT_DIR]    default: /tmp/stage_wall_minbase
#
#   --umask MASK   clone and run everything with this umask (002: a group-writable checkout)
#   --ci           run CI's whole `.ci/run` in place of scripts/test.sh (and then the package
#                  steps), printing how long it took
#   --repo DIR     clone DIR's HEAD instead of this repository's (for example /work/main)
#   --keep-going   with --ci: run .ci/run's stages one by one (scripts/test.sh, then scripts/ci.sh
#                  fuzz, asan and tsan), each timed, going on after a failed one; fails at the end
#                  if any stage failed
#
# Needs root and debootstrap. Existing roots (ROOT_DIR, ROOT_DIR.runtime) are reused as they are:
# delete them for a fresh run.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
mask=$(umask)
suite=scripts/test.sh
keep_going=0
while [ $# -gt 0 ]; do
  case $1 in
    --umask) mask=${2:?--umask needs a mask}; shift 2 ;;
    --ci) suite=.ci/run; shift ;;
    --repo) repo=$(cd "${2:?--repo needs a directory}" && pwd); shift 2 ;;
    --keep-going) keep_going=1; shift ;;
    *) break ;;
  esac
done
umask "$mask"
root=${1:-/tmp/stage_wall_minbase}
runtime=$root.runtime
[ "$(id -u)" -eq 0 ] || { echo "minimal_debian_check: needs root" >&2; exit 1; }

# The mirror this machine's apt uses, so the roots need nothing else.
mirror=$(grep -hoE '(URIs:|^deb) *https?://[^ ]+' /etc/apt/sources.list \
  /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -oE 'https?://[^ ]+' | grep -v security |
  head -n1 || true)
mirror=${mirror:-http://deb.debian.org/debian}
security=${mirror%/debian}/debian-security

mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" || true; done
}
trap cleanup EXIT

make_root() {  # make_root DIR: a minimal root with this machine's mirror, /proc and /dev/shm
  local dir=$1
  [ -n "$dir" ] || exit 1
  if [ ! -x "$dir/usr/bin/apt-get" ]; then
    debootstrap --variant=minbase bookworm "$dir" "$mirror"
  fi
  printf 'deb %s bookworm main\ndeb %s bookworm-updates main\ndeb %s bookworm-security main\n' \
    "$mirror" "$mirror" "$security" >"$dir/etc/apt/sources.list"
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  mkdir -p "$dir/proc" "$dir/dev/shm"
  mount -t proc proc "$dir/proc"
  mounted+=("$dir/proc")
  mount -t tmpfs shm "$dir/dev/shm"
  mounted+=("$dir/dev/shm")
}

in_root() {  # in_root DIR COMMAND: runs COMMAND as root in DIR's /root/stage_wall (or /root)
  chroot "$1" /usr/bin/env -i HOME=/root CI=true ${JOBS:+JOBS=$JOBS} \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "umask $(umask); cd /root/stage_wall 2>/dev/null || cd /root; $2"
}
isolated() {  # isolated DIR COMMAND: in_root, in a network namespace with loopback only
  unshare --net /bin/bash -c "ip link set lo up && $(declare -f in_root); in_root '$1' '$2'"
}
runs_5s() {  # runs_5s DIR COMMAND: the service must still run after 5 seconds
  local status=0
  echo "minimal_debian_check: running $2 for 5 seconds"
  isolated "$1" "timeout 5 $2" || status=$?
  if [ $status -ne 124 ]; then
    echo "minimal_debian_check: $2 ended early with status $status" >&2
    exit 1
  fi
}

make_root "$root"
rm -rf "$root/root/stage_wall"
git clone -q --no-local "$repo" "$root/root/stage_wall"

in_root "$root" 'scripts/setup.sh'
runs_5s "$root" build/cmd/stage_wall/stage_wall
echo "minimal_debian_check: $suite with umask $(umask), HEAD $(git -C "$root/root/stage_wall" log -1 --format=%h)"
if [ "$suite" = .ci/run ] && [ "$keep_going" -eq 1 ]; then
  stages=(scripts/test.sh "scripts/ci.sh fuzz" "scripts/ci.sh asan" "scripts/ci.sh tsan")
else
  stages=("$suite")
fi
failed=0
all=$SECONDS
for stage in "${stages[@]}"; do
  started=$SECONDS
  status=0
  isolated "$root" "$stage" || status=$?
  echo "minimal_debian_check: $stage took $((SECONDS - started)) s, exit status $status"
  if [ $status -ne 0 ]; then
    failed=$status
    [ "$keep_going" -eq 1 ] || exit $status
  fi
done
[ ${#stages[@]} -eq 1 ] || echo "minimal_debian_check: all stages took $((SECONDS - all)) s"
[ $failed -eq 0 ] || exit $failed

in_root "$root" 'rm -f build/stage-wall_*.deb && cd build && cpack >/dev/null'
make_root "$runtime"
rm -f "$runtime"/root/stage-wall_*.deb
cp "$root"/root/stage_wall/build/stage-wall_*.deb "$runtime/root/"
in_root "$runtime" 'apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
  --no-install-recommends ./stage-wall_*.deb'
runs_5s "$runtime" 'env SCHEDULE_FILENAME=/var/lib/stage_wall/schedule.json /usr/bin/stage_wall'
echo "minimal_debian_check: passed"

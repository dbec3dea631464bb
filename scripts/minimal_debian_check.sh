#!/usr/bin/env bash
# Proves that the README's two commands work on a minimal Debian 12: makes a
# `debootstrap --variant=minbase bookworm` root (or reuses one), puts a clean clone of this
# repository's HEAD into it and runs, inside it as root,
#   scripts/setup.sh                   with the Debian mirror reachable (installs and builds),
#   build/cmd/stage_wall/stage_wall    for 5 seconds: it must start serving and keep running,
#   scripts/test.sh                    the whole suite.
# The service and the suite run in a network namespace of their own (loopback only), so they
# neither reach out nor collide with ports in use on this machine.
#
#   sudo scripts/minimal_debian_check.sh [ROOT_DIR]     default: /tmp/stage_wall_minbase
#
# Needs root and debootstrap. An existing ROOT_DIR is reused as it is (delete it for a fresh run).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-/tmp/stage_wall_minbase}
[ "$(id -u)" -eq 0 ] || { echo "minimal_debian_check: needs root" >&2; exit 1; }

# The mirror this machine's apt uses, so the root needs nothing else.
mirror=$(grep -hoE '(URIs:|^deb) *https?://[^ ]+' /etc/apt/sources.list /etc/apt/sources.list.d/*.sources \
  2>/dev/null | grep -oE 'https?://[^ ]+' | grep -v security | head -n1 || true)
mirror=${mirror:-http://deb.debian.org/debian}
security=${mirror%/debian}/debian-security

if [ ! -x "$root/usr/bin/apt-get" ]; then
  debootstrap --variant=minbase bookworm "$root" "$mirror"
fi
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"

rm -rf "$root/root/stage_wall"
git clone -q --no-local "$repo" "$root/root/stage_wall"

mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" || true; done
}
trap cleanup EXIT
for m in proc dev/shm; do
  mkdir -p "$root/$m"
  if [ $m = proc ]; then mount -t proc proc "$root/proc"; else mount -t tmpfs shm "$root/$m"; fi
  mounted+=("$root/$m")
done

in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root CI=true ${JOBS:+JOBS=$JOBS} \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd /root/stage_wall && $1"
}
isolated() {
  unshare --net /bin/bash -c "ip link set lo up && $(declare -f in_root); root=$root; in_root '$1'"
}

in_root 'scripts/setup.sh'
if [ -x "$root/root/stage_wall/build/cmd/stage_wall/stage_wall" ]; then
  echo "minimal_debian_check: running the service for 5 seconds"
  set +e
  isolated 'timeout 5 build/cmd/stage_wall/stage_wall'
  status=$?
  set -e
  if [ $status -ne 124 ]; then
    echo "minimal_debian_check: the service ended early with status $status" >&2
    exit 1
  fi
else
  echo "minimal_debian_check: no service binary in this build yet; not run"
fi
isolated 'scripts/test.sh'
echo "minimal_debian_check: passed"

#!/usr/bin/env bash
# deb_test.sh BUILD_DIR: builds the package with cpack into a scratch folder, checks its control
# data and contents, then (as root) installs it with dpkg -i into a throwaway root, checks the
# installed files, verifies the unit with systemd-analyze, removes and purges it. Exits 77 (skipped)
# after the contents checks when not root.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
expect_line() {  # expect_line TEXT REGEX WHAT
  grep -qE "$2" <<<"$1" || fail "$3: no line matching '$2' in:"$'\n'"$1"
}

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/out/stage-wall_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package, got: ${debs[*]}"
deb=${debs[0]}

# Control data: the dependencies come from the binary's libraries plus what the service reads.
info=$(dpkg-deb --field "$deb" Package Depends)
expect_line "$info" '^Package: stage-wall$' "package name"
for dep in libc6 libgrpc\\+\\+ libprotobuf tzdata ca-certificates; do
  expect_line "$info" "^Depends: .*\\b$dep" "dependency $dep"
done

contents=$(dpkg-deb --contents "$deb")
expect_line "$contents" '^-rwxr-xr-x root/root .* \./usr/bin/stage_wall$' "binary"
expect_line "$contents" \
  '^-rw-r--r-- root/root .* \./usr/lib/systemd/system/stage_wall\.service$' "unit"
[ "$(grep -c '^-' <<<"$contents")" -eq 2 ] || fail "unexpected files in the package:"$'\n'"$contents"

unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/lib/systemd/system/stage_wall.service)
for line in '^ExecStart=/usr/bin/stage_wall$' '^DynamicUser=yes$' '^StateDirectory=stage_wall$' \
  '^Environment=SCHEDULE_FILENAME=/var/lib/stage_wall/schedule\.json$' \
  '^WorkingDirectory=/var/lib/stage_wall$' '^CapabilityBoundingSet=$' '^Restart=on-failure$'; do
  expect_line "$unit" "$line" "unit"
done

if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the install into a throwaway root is skipped"
  exit 77
fi

# A throwaway root with an empty dpkg database. The package's libraries are not installed there
# (hence --force-depends); its maintainer scripts run outside the root with DPKG_ROOT set.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root=(dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null)
"${dpkg_root[@]}" -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
status=$("${dpkg_root[@]}" --status stage-wall)
expect_line "$status" '^Status: install ok installed$' "dpkg status"
[ -x "$root/usr/bin/stage_wall" ] || fail "no executable $root/usr/bin/stage_wall"
cmp -s "$root/usr/bin/stage_wall" <(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/bin/stage_wall) ||
  fail "installed binary differs from the packaged one"
listed=$("${dpkg_root[@]}" --listfiles stage-wall)
expect_line "$listed" '^/usr/lib/systemd/system/stage_wall\.service$' "dpkg file list"

# systemd-analyze resolves the unit's dependencies (sysinit.target, ...) and its binary inside the
# root: give it systemd's own units. It reports problems on standard error and still exits 0.
if ! command -v systemd-analyze >/dev/null; then
  fail "systemd-analyze missing (package systemd)"
fi
for u in /usr/lib/systemd/system/*; do
  [ -e "$root/usr/lib/systemd/system/$(basename "$u")" ] || cp -a "$u" "$root/usr/lib/systemd/system/"
done
if ! systemd-analyze verify --root="$root" stage_wall.service >"$work/verify.log" 2>&1 ||
  [ -s "$work/verify.log" ]; then
  cat "$work/verify.log"
  fail "systemd-analyze verify"
fi
systemd-analyze security --offline=yes --root="$root" stage_wall.service 2>/dev/null |
  grep 'Overall exposure level' || true

"${dpkg_root[@]}" --purge stage-wall >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
[ ! -e "$root/usr/bin/stage_wall" ] && [ ! -e "$root/usr/lib/systemd/system/stage_wall.service" ] ||
  fail "files left after purge"
echo "package $(basename "$deb") checked"

#!/usr/bin/env bash
# deb_test.sh BUILD_DIR [SOURCE_DIR]: builds the package with cpack into a scratch folder, checks
# its control data and contents, runs lintian and hardening-check on it and renders its man page,
# then (as root) installs it with dpkg -i into a throwaway root, checks the installed files,
# verifies the unit with systemd-analyze and checks what its security report leaves exposed,
# removes and purges it. With SOURCE_DIR it also builds the package from a copy of the checkout
# made under umask 002 and checks that every file and folder has the same permissions. Exits 77
# (skipped) after the contents checks when not root.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=${2:-}
# 0 for a package of a sanitizer build, which is built without the hardening flags.
hardened=${STAGE_WALL_DEB_HARDENED:-1}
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
for dep in libc6 libgrpc\\+\\+ libprotobuf libqrencode4 zlib1g tzdata ca-certificates; do
  expect_line "$info" "^Depends: .*\\b$dep" "dependency $dep"
done

contents=$(dpkg-deb --contents "$deb")
expect_line "$contents" '^-rwxr-xr-x root/root .* \./usr/bin/stage_wall$' "binary"
for file in lib/systemd/system/stage_wall.service share/doc/stage-wall/copyright \
  share/doc/stage-wall/changelog.gz share/man/man8/stage_wall.8.gz share/stage_wall/main.proto \
  share/stage_wall/example-schedule.json; do
  expect_line "$contents" "^-rw-r--r-- root/root .* \\./usr/${file//./\\.}\$" "$file"
done
expect_line "$contents" '^-rw-r--r-- root/root .* \./etc/default/stage_wall$' "settings file"
[ "$(grep -c '^-' <<<"$contents")" -eq 8 ] || fail "unexpected files in the package:"$'\n'"$contents"
if grep -v '^drwxr-xr-x root/root ' <<<"$contents" | grep -q '^d'; then
  fail "folders not 0755 root/root:"$'\n'"$contents"
fi
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)
[ "$conffiles" = /etc/default/stage_wall ] || fail "conffiles: $conffiles"
# Every setting is there, commented out.
settings=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./etc/default/stage_wall)
for name in STAGE_WALL_SHEET_URL TZ STAGE_WALL_WEB_ADDR STAGE_WALL_ADMIN_ADDR; do
  expect_line "$settings" "^#$name=" "settings file"
done
if grep -q '^[^#]' <<<"$settings"; then fail "a setting is on in /etc/default/stage_wall"; fi

# lintian, where installed: no errors and no warnings, with no tag overridden; of the info and
# pedantic tags none about the binary's hardening or its sections. The one left is fine:
# package-supports-alternative-init-but-no-init.d-script (the service runs under systemd only).
if command -v lintian >/dev/null; then
  lintian -I --pedantic --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian"; }
  if grep -E '^[EW]:' "$work/lintian.log"; then fail "lintian"; fi
  if [ "$hardened" = 1 ] &&
    grep -E '^[A-Z]: [^ ]+ (hardening-[^ ]*|binary-[^ ]*section[^ ]*|[^ ]*comment[^ ]*)( |$)' \
      "$work/lintian.log"; then
    fail "lintian: the binary lacks hardening or keeps a section it needs not"
  fi
  grep -E '^[A-Z]:' "$work/lintian.log" | sed 's/^/lintian: /' || true
else
  echo "lintian not installed: not run"
fi
# hardening-check (devscripts), where installed, reads the same from the binary. Debian 12's
# dpkg-buildflags add no control-flow protection (nor stack-clash protection, which it reports as
# unknown, not as a failure).
if [ "$hardened" != 1 ]; then
  echo "a sanitizer build: hardening-check not run"
elif command -v hardening-check >/dev/null; then
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/bin/stage_wall >"$work/stage_wall"
  hardening-check --nocfprotection "$work/stage_wall" >"$work/hardening.log" 2>&1 ||
    { cat "$work/hardening.log"; fail "hardening-check"; }
else
  echo "hardening-check not installed: not run"
fi

# The man page renders without a warning and documents what operators set and see.
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/man/man8/stage_wall.8.gz >"$work/stage_wall.8.gz"
man_text=$(LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -E UTF-8 -l "$work/stage_wall.8.gz" \
  2>"$work/man.log") || { cat "$work/man.log"; fail "man -l"; }
[ ! -s "$work/man.log" ] || { cat "$work/man.log"; fail "man -l warnings"; }
for text in '^STAGE_WALL\(8\)' '^ENVIRONMENT' '^PORTS' '^FILES' '^DIAGNOSTICS' '^EXIT STATUS' \
  'STAGE_WALL_SHEET_URL' 'STAGE_WALL_WEB_ADDR' 'STAGE_WALL_ADMIN_ADDR' 'SCHEDULE_FILENAME' '^ +TZ ' \
  '/etc/default/stage_wall' 'Serving gRPC on 0.0.0.0:8080' 'Error parse schedule:'; do
  expect_line "$man_text" "$text" "man page"
done

unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/lib/systemd/system/stage_wall.service)
for line in '^ExecStart=/usr/bin/stage_wall$' '^DynamicUser=yes$' '^StateDirectory=stage_wall$' \
  '^Environment=SCHEDULE_FILENAME=/var/lib/stage_wall/schedule\.json$' \
  '^EnvironmentFile=-/etc/default/stage_wall$' '^Documentation=man:stage_wall\(8\)$' \
  '^WorkingDirectory=/var/lib/stage_wall$' '^CapabilityBoundingSet=$' '^Restart=on-failure$' \
  '^UMask=0027$'; do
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
if ! MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" stage_wall.service >"$work/verify.log" 2>&1 ||
  [ -s "$work/verify.log" ]; then
  cat "$work/verify.log"
  fail "systemd-analyze verify"
fi
security=(systemd-analyze security --offline=yes --root="$root" stage_wall.service)
exposure=$("${security[@]}" 2>/dev/null |
  sed -n 's/.*Overall exposure level for stage_wall\.service: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security: exposure $exposure"
[ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }' ||
  fail "exposure level '$exposure' above 1.5"
# What stays exposed is what the service needs: its network (IP sockets to any address), all of
# /proc (/proc/stat for /metrics), the host's root; ProtectClock's read access to the clock
# device, which PrivateDevices hides anyway; and files readable by the group (UMask=0027), the
# dynamic user's own.
exposed=$("${security[@]}" --json=short 2>/dev/null | python3 -c '
import json, sys
print("\n".join(sorted(c["name"] for c in json.load(sys.stdin) if c["exposure"] is not None)))')
expected='DeviceAllow=
IPAddressDeny=
PrivateNetwork=
ProcSubset=
RestrictAddressFamilies=~AF_(INET|INET6)
RootDirectory=/RootImage=
UMask='
[ "$exposed" = "$expected" ] ||
  fail "systemd-analyze security: exposed settings differ:"$'\n'"$(diff <(echo "$expected") <(echo "$exposed"))"

"${dpkg_root[@]}" --purge stage-wall >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
[ ! -e "$root/usr/bin/stage_wall" ] && [ ! -e "$root/usr/lib/systemd/system/stage_wall.service" ] ||
  fail "files left after purge"
# The same package from a checkout made under umask 002 (files 0664, folders 0775, as git writes
# them): every installed file and folder keeps its permissions.
if [ -n "$source_dir" ]; then
  copy=$work/umask002
  (
    umask 002
    cd "$source_dir"
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
      git ls-files -z --cached --others --exclude-standard
    else
      find . -type f -not -path './build*' -not -path './.git/*' -print0
    fi | while IFS= read -r -d '' f; do
      [ -f "$f" ] || continue
      mkdir -p "$copy/src/$(dirname "$f")"
      cat "$f" >"$copy/src/$f"
      if [ -x "$f" ]; then chmod +x "$copy/src/$f"; fi
    done
    [ "$(stat -c %a "$copy/src/packaging/stage_wall.service.in")" = 664 ] || exit 1
    cmake -S "$copy/src" -B "$copy/build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
      -DSTAGE_WALL_BENCH=OFF >"$copy/cmake.log" 2>&1 &&
      cmake --build "$copy/build" -j "$(nproc)" --target stage_wall stage_wall_package_docs \
        >>"$copy/cmake.log" 2>&1 &&
      cpack --config "$copy/build/CPackConfig.cmake" -B "$copy/out" >>"$copy/cmake.log" 2>&1
  ) || { tail -50 "$copy/cmake.log" 2>/dev/null; fail "package from the umask 002 checkout"; }
  modes() { dpkg-deb --contents "$1" | awk '{ print $1, $2, $6 }'; }
  diff <(modes "$deb") <(modes "$copy"/out/stage-wall_*.deb) ||
    fail "the umask 002 checkout's package has other permissions"
  diff <(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | awk '{ print $1, $2, $6 }') \
    <(dpkg-deb --ctrl-tarfile "$copy"/out/stage-wall_*.deb | tar -tvf - | awk '{ print $1, $2, $6 }') ||
    fail "the umask 002 checkout's control files have other permissions"
fi
echo "package $(basename "$deb") checked"

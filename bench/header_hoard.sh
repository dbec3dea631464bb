#!/usr/bin/env bash
# Header hoarding against the HTTP/JSON gateway, on loopback only: HOARDERS connections to :8090 of
# stage_wall_localsheet each send BYTES of request header and never finish it
# (bench/flood/header_hoarder.py), held for HOLD seconds. Meanwhile a fresh connection asks
# GET /ping every second. Prints the service's RSS before, its peak (VmHWM), the settled RSS under
# the hoard (the last sample before the hoarders leave), the RSS a few seconds after they left,
# what the server did with the hoarders and how the pings fared. Exits 1 if a ping failed or the
# peak RSS is over MEM_BUDGET_MIB.
#
#   bench/header_hoard.sh [--netns] [build-dir]   HOARDERS=300, BYTES=1000000, HOLD=20,
#                                                 MEM_BUDGET_MIB=120, SERVICE=<binary to run>
#
# --netns runs everything in a fresh network namespace (unshare -n, needs root), so the fixed
# ports 8080/8090 never meet another run on the machine.
set -euo pipefail

if [[ ${1:-} == --netns ]]; then
  shift
  exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

HERE=$(dirname "$(realpath "$0")")
BUILD=$(realpath "${1:-build}")
HOARDERS=${HOARDERS:-300}
BYTES=${BYTES:-1000000}
HOLD=${HOLD:-20}
MEM_BUDGET_MIB=${MEM_BUDGET_MIB:-120}
SERVICE=${SERVICE:-$BUILD/cmd/stage_wall/stage_wall_localsheet}

for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "header_hoard.sh: $tool is not installed" >&2; exit 1; }
done
[[ -x $SERVICE ]] || { echo "header_hoard.sh: build stage_wall_localsheet first" >&2; exit 1; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

source "$HERE/lib.sh"


echo '[]' >"$work/schedule.json"
mkdir -p "$work/run"
(cd "$work/run" && SCHEDULE_FILENAME="$work/schedule.json" exec "$SERVICE") >"$work/service.log" 2>&1 &
pids+=($!)
service_pid=$!
wait_http http://127.0.0.1:8090/ping || {
  echo "header_hoard.sh: the service does not answer GET /ping on 8090" >&2
  sed 's/^/  /' "$work/service.log" >&2
  exit 1
}
sleep 1
rss_before=$(kib "$service_pid" VmRSS)
echo "header hoard: $HOARDERS connections x $BYTES bytes of unfinished header, held ${HOLD}s;" \
  "$(nproc) cores; service $SERVICE"

python3 "$HERE/flood/header_hoarder.py" --connections "$HOARDERS" --bytes "$BYTES" \
  --seconds "$HOLD" >"$work/hoard.out" 2>&1 &
hoard_pid=$!
pids+=($hoard_pid)

pings=()
settled=0
for _ in $(seq "$HOLD"); do
  sleep 1
  kill -0 "$hoard_pid" 2>/dev/null || break
  settled=$(kib "$service_pid" VmRSS)
  pings+=("$(curl -s -o /dev/null -w '%{http_code}/%{time_total}s' --max-time 5 \
    http://127.0.0.1:8090/ping || true)")
done
wait "$hoard_pid" || true
sleep 3
rss_after=$(kib "$service_pid" VmRSS)
hwm=$(kib "$service_pid" VmHWM)

fail=0
failed_pings=0
for p in "${pings[@]}"; do [[ $p == 200/* ]] || failed_pings=$((failed_pings + 1)); done
sed 's/^/  /' "$work/hoard.out"
echo "  GET /ping on a fresh connection each second: ${#pings[@]} asked, $failed_pings failed" \
  "(status/time: ${pings[*]:0:5} ...)"
echo "  service RSS: before $((rss_before / 1024)) MiB, peak (VmHWM) $((hwm / 1024)) MiB," \
  "settled under the hoard $((settled / 1024)) MiB, 3 s after it $((rss_after / 1024)) MiB"
grep -v 'Failed to download\|save story\|load story' "$work/service.log" | sed 's/^/  log: /' |
  tail -n 12 || true
if ((failed_pings > 0 || ${#pings[@]} == 0)); then
  echo "FAIL: GET /ping was not answered during the hoard"; fail=1
fi
if ((hwm / 1024 > MEM_BUDGET_MIB)); then
  echo "FAIL: peak RSS $((hwm / 1024)) MiB is over the budget of $MEM_BUDGET_MIB MiB"; fail=1
fi
((fail == 0)) && echo "ok: GET /ping answered throughout, peak RSS within $MEM_BUDGET_MIB MiB"
exit "$fail"

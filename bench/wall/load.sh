#!/usr/bin/env bash
# Load run of the wall, on loopback only: the service (stage_wall_localsheet, fixed ports 8080 and
# 8090, the web listener on 8070) on a 100-day schedule file. wrk drives, with 64 connections,
# GET /schedule on the gateway beside the wall's /schedule.json and /schedule.ics (plain and
# conditional, answered 304); then bench/wall/subscribers.py holds 1,000 event streams open.
# Prints req/s, p99, the service's CPU time per request, and the streams' memory and descriptors.
#
#   bench/wall/load.sh [--netns] [build-dir]   DURATION=10 (seconds per run), WRK_THREADS=4,
#                                              STREAMS=1000
#
# --netns runs everything in a fresh network namespace (unshare -n, needs root), so the fixed
# ports never meet another run on the machine.
set -euo pipefail

if [[ ${1:-} == --netns ]]; then
  shift
  exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

BUILD=$(realpath "${1:-build}")
DURATION=${DURATION:-10}
WRK_THREADS=${WRK_THREADS:-4}
STREAMS=${STREAMS:-1000}
BASELINE=$BUILD/bench/gateway/gateway_baseline_server
SERVICE=$BUILD/cmd/stage_wall/stage_wall_localsheet
HERE=$(dirname "$(realpath "$0")")

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "load.sh: $tool is not installed" >&2; exit 1; }
done
[[ -x $BASELINE && -x $SERVICE ]] || { echo "load.sh: build the project first" >&2; exit 1; }

source "$HERE/../lib.sh"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

declare -A RATE P99 CPU
run_wrk() {  # name url [header]
  local out before after args=()
  [[ -n ${3:-} ]] && args=(-H "$3")
  before=$(cpu_ticks "$service_pid")
  out=$(wrk -t"$WRK_THREADS" -c64 -d"${DURATION}s" --latency "${args[@]}" "$2")
  after=$(cpu_ticks "$service_pid")
  RATE[$1]=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  P99[$1]=$(awk '$1 == "99%" {print $2}' <<<"$out")
  CPU[$1]=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v r="${RATE[$1]}" \
    -v d="$DURATION" 'BEGIN { printf "%.0fus", 1e6 * t / hz / (r * d) }')
  if grep -q "Non-2xx" <<<"$out" && [[ -z ${3:-} ]]; then
    echo "warning: $1: $(grep Non-2xx <<<"$out")" >&2
  fi
}

"$BASELINE" --write-schedule "$work/schedule.json" --days 100
mkdir -p "$work/run"
(cd "$work/run" && SCHEDULE_FILENAME="$work/schedule.json" STAGE_WALL_WEB_ADDR=127.0.0.1:8070 \
  exec "$SERVICE") 2>"$work/service.log" &
service_pid=$!
pids+=("$service_pid")
wait_http http://127.0.0.1:8070/schedule.json || { cat "$work/service.log" >&2; exit 1; }
wait_http http://127.0.0.1:8090/schedule || { cat "$work/service.log" >&2; exit 1; }
etag=$(curl -sfI http://127.0.0.1:8070/schedule.json | awk -F': ' 'tolower($1) == "etag" {print $2}' | tr -d '\r')

echo "schedule: 100 days, file $(stat -c %s "$work/schedule.json") bytes," \
  "/schedule $(curl -sf http://127.0.0.1:8090/schedule | wc -c) bytes," \
  "/schedule.json $(curl -sf http://127.0.0.1:8070/schedule.json | wc -c) bytes," \
  "/schedule.ics $(curl -sf http://127.0.0.1:8070/schedule.ics | wc -c) bytes"

run_wrk gateway http://127.0.0.1:8090/schedule
run_wrk json http://127.0.0.1:8070/schedule.json
run_wrk ics http://127.0.0.1:8070/schedule.ics
run_wrk json304 http://127.0.0.1:8070/schedule.json "If-None-Match: $etag"

printf "%-44s %12s %10s %10s\n" "wrk -c64, ${DURATION}s" "req/s" "p99" "CPU/req"
row() { printf "%-44s %12s %10s %10s\n" "$1" "${RATE[$2]}" "${P99[$2]}" "${CPU[$2]}"; }
row ":8090 GET /schedule (gateway, gRPC hop)" gateway
row ":8070 GET /schedule.json" json
row ":8070 GET /schedule.ics" ics
row ":8070 GET /schedule.json, If-None-Match (304)" json304
awk -v a="${RATE[json]}" -v b="${RATE[gateway]}" 'BEGIN { printf "/schedule.json / /schedule: %.2fx\n", a / b }'

python3 "$HERE/subscribers.py" 8070 "$service_pid" "$work/schedule.json" "$STREAMS"

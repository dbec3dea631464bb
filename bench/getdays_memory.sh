#!/usr/bin/env bash
# Memory of direct GetDays callers on :8080 of stage_wall_localsheet, on loopback only, in two
# cases (h2load speaks gRPC's framing; every call asks for the whole schedule):
#   many   CONCURRENT=300 concurrent callers (a connection each) of a 100-day schedule,
#          CALLS=6000 in all; peak RSS must stay within MANY_BUDGET_MIB=120;
#   big    8 concurrent calls (8 connections) of a BIG_DAYS=32000-day schedule (about 50 MB of
#          file), BIG_CALLS=16 in all; peak RSS within BIG_BUDGET_MIB=600, and 10 s after the last
#          reply RSS within SETTLE_MIB=60 of the idle figure before the run.
# Each case runs on a fresh service. Prints replies, data bytes against what whole replies make,
# idle, peak (VmHWM) and settled RSS. Exits 1 if a reply failed or was short, or a bound was missed.
#
#   bench/getdays_memory.sh [--netns] [build-dir]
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
CONCURRENT=${CONCURRENT:-300}
CALLS=${CALLS:-6000}
MANY_BUDGET_MIB=${MANY_BUDGET_MIB:-120}
BIG_DAYS=${BIG_DAYS:-32000}
BIG_CALLS=${BIG_CALLS:-16}
BIG_BUDGET_MIB=${BIG_BUDGET_MIB:-600}
SETTLE_MIB=${SETTLE_MIB:-60}
SERVICE=$BUILD/cmd/stage_wall/stage_wall_localsheet
BASELINE=$BUILD/bench/gateway/gateway_baseline_server
GETDAYS=http://127.0.0.1:8080/gulls.stage_wall.stageWall/GetDays

for tool in h2load curl; do
  command -v "$tool" >/dev/null || { echo "getdays_memory.sh: $tool is not installed" >&2; exit 1; }
done
[[ -x $SERVICE && -x $BASELINE ]] ||
  { echo "getdays_memory.sh: build stage_wall_localsheet and gateway_baseline_server first" >&2; exit 1; }

source "$HERE/lib.sh"

printf '\0\0\0\0\0' >"$work/empty.grpc"

# calls <connections> <streams per connection> <calls>: prints "succeeded data-bytes".
calls() {
  local out
  out=$(h2load -c"$1" -m"$2" -n"$3" -d "$work/empty.grpc" -H 'content-type: application/grpc' \
    -H 'te: trailers' "$GETDAYS")
  local ok data
  ok=$(awk '/^requests:/ {print $8}' <<<"$out")
  data=$(awk '/^traffic:/ {for (i = 1; i <= NF; i++) if ($i == "data" || $i == "data,") d = $(i-1); print d}' \
    <<<"$out" | tr -d '()')
  echo "${ok:-0} ${data:-0}"
}

fail=0
# run <name> <days> <connections> <streams> <calls> <peak budget MiB> [settle MiB]
run() {
  local name=$1 days=$2 conns=$3 streams=$4 n=$5 budget=$6 settle=${7:-}
  "$BASELINE" --write-schedule "$work/$name.json" --days "$days"
  mkdir -p "$work/$name"
  (cd "$work/$name" && SCHEDULE_FILENAME="$work/$name.json" exec "$SERVICE") \
    >"$work/$name.log" 2>&1 &
  local pid=$!
  pids+=($pid)
  wait_http http://127.0.0.1:8090/ping || { echo "$name: the service did not start" >&2; exit 1; }
  sleep 1
  local idle
  idle=$(kib "$pid" VmRSS)
  # One call alone gives the size of a whole reply.
  local one
  one=$(calls 1 1 1)
  local reply=${one#* }
  local got
  got=$(calls "$conns" "$streams" "$n")
  local ok=${got% *} data=${got#* }
  local peak
  peak=$(kib "$pid" VmHWM)
  local line="$name: $days days, file $(stat -c %s "$work/$name.json") bytes, reply $reply bytes;"
  line+=" $((conns * streams)) concurrent, $ok/$n replies, data $data of $((reply * n)) bytes;"
  line+=" RSS idle $(mib "$idle") MiB, peak $(mib "$peak") MiB (bound $budget)"
  [[ $ok -eq $n && $data -eq $((reply * n)) ]] || { line+=" REPLIES FAILED OR SHORT"; fail=1; }
  [[ $(mib "$peak") -le $budget ]] || { line+=" PEAK OVER"; fail=1; }
  if [[ -n $settle ]]; then
    sleep 10
    local after
    after=$(kib "$pid" VmRSS)
    line+=", 10 s after $(mib "$after") MiB (bound idle + $settle)"
    [[ $(mib "$after") -le $(($(mib "$idle") + settle)) ]] || { line+=" NOT GIVEN BACK"; fail=1; }
  fi
  echo "$line"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

echo "getdays_memory: $(nproc) cores"
run many 100 "$CONCURRENT" 1 "$CALLS" "$MANY_BUDGET_MIB"
run big "$BIG_DAYS" 8 1 "$BIG_CALLS" "$BIG_BUDGET_MIB" "$SETTLE_MIB"
exit $fail

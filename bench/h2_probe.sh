#!/usr/bin/env bash
# Memory of stage_wall_localsheet under hostile HTTP/2 peers on :8080, on loopback only. Each case
# runs on a fresh service with a 100-day schedule, for DURATION=30 with THREADS=4 threads of
# bench/h2_probe.py (frames written by hand, nothing read back):
#   ping, reset, open, continuation, malformed  one hostile case alone (see h2_probe.py);
#   getdays  CONCURRENT=300 concurrent GetDays callers (h2load, a connection each), well-behaved;
#   all      every case above at once.
# RSS is sampled every 0.1 s; prints idle, peak (the larger of the samples and VmHWM, up to the
# end) and RSS SETTLE=10 s after the probe ends, then checks that Ping and GetDays still answer. Exits 1 when a
# peak is over PEAK_MIB=150, a settled figure over 1.5 times idle, or the service stopped
# answering. A service past KILL_MIB=2048 is stopped at once, so that a run never takes the
# machine's memory: that case then reads "STOPPED".
#
#   bench/h2_probe.sh [--netns] [build-dir]     CASES="ping reset open continuation malformed getdays all"
#
# SERVICE_PRELOAD=<library> preloads a library into the service alone (an allocator trial).
# --netns runs everything in a fresh network namespace (unshare -n, needs root), so the fixed
# ports 8080/8090 never meet another run on the machine.
set -euo pipefail

if [[ ${1:-} == --netns ]]; then
  shift
  exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

HERE=$(dirname "$(realpath "$0")")
BUILD=$(realpath "${1:-build}")
CASES=${CASES:-ping reset open continuation malformed getdays all}
DURATION=${DURATION:-30}
THREADS=${THREADS:-4}
CONCURRENT=${CONCURRENT:-300}
SETTLE=${SETTLE:-10}
PEAK_MIB=${PEAK_MIB:-150}
KILL_MIB=${KILL_MIB:-2048}
SERVICE=$BUILD/cmd/stage_wall/stage_wall_localsheet
BASELINE=$BUILD/bench/gateway/gateway_baseline_server
GETDAYS=http://127.0.0.1:8080/gulls.stage_wall.stageWall/GetDays

for tool in h2load curl python3; do
  command -v "$tool" >/dev/null || { echo "h2_probe.sh: $tool is not installed" >&2; exit 1; }
done
[[ -x $SERVICE && -x $BASELINE ]] ||
  { echo "h2_probe.sh: build stage_wall_localsheet and gateway_baseline_server first" >&2; exit 1; }

source "$HERE/lib.sh"

printf '\0\0\0\0\0' >"$work/empty.grpc"
"$BASELINE" --write-schedule "$work/schedule.json" --days 100

getdays() {  # connections, then h2load's other arguments; prints "succeeded/requested"
  timeout 60 h2load -c"$1" -m1 "${@:2}" -d "$work/empty.grpc" -H 'content-type: application/grpc' \
    -H 'te: trailers' "$GETDAYS" | awk '/^requests:/ {print $8 "/" $2}'
}

# probe <case>: runs one case against the service.
probe() {
  case $1 in
    getdays) echo "getdays: $(getdays "$CONCURRENT" -D "$DURATION") replies" ;;
    all)
      local each=()
      for c in ping reset open continuation malformed getdays; do
        probe "$c" &
        each+=($!)
      done
      wait "${each[@]}"
      ;;
    *) python3 "$HERE/h2_probe.py" "$1" --threads "$THREADS" --seconds "$DURATION" ;;
  esac
}

fail=0
for name in $CASES; do
  mkdir -p "$work/$name"
  (cd "$work/$name" && SCHEDULE_FILENAME="$work/schedule.json" LD_PRELOAD=${SERVICE_PRELOAD:-} \
    exec "$SERVICE") >"$work/$name.log" 2>&1 &
  pid=$!
  pids+=($pid)
  wait_http http://127.0.0.1:8090/ping || { echo "$name: the service did not start" >&2; exit 1; }
  getdays 1 -n1 >/dev/null
  sleep 1
  idle=$(kib "$pid" VmRSS)
  (
    peak=0
    while kill -0 "$pid" 2>/dev/null && [[ ! -e $work/$name.done ]]; do
      now=$(kib "$pid" VmRSS)
      ((now > peak)) && peak=$now && echo "$peak" >"$work/$name.peak"
      ((now <= KILL_MIB * 1024)) || { kill -9 "$pid"; touch "$work/$name.stopped"; }
      sleep 0.1
    done
  ) &
  sampler=$!
  probe "$name" | sed 's/^/  /'
  # A service still working through what it read may keep growing after the probe has stopped,
  # so sampling goes on until the settled figure is read.
  sleep "$SETTLE"
  touch "$work/$name.done"
  wait "$sampler" || true  # it ends with an error when it finds the service gone
  if [[ -e $work/$name.stopped ]]; then
    echo "$name: RSS idle $(mib "$idle") MiB, over $KILL_MIB MiB: STOPPED"
    fail=1
    continue
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "$name: THE SERVICE DIED; its last lines:"
    tail -5 "$work/$name.log"
    fail=1
    continue
  fi
  after=$(kib "$pid" VmRSS)
  sampled=$(cat "$work/$name.peak" 2>/dev/null || echo 0)
  hwm=$(kib "$pid" VmHWM)
  peak=$((sampled > hwm ? sampled : hwm))
  ping_ok=$(curl -s -m 10 -o /dev/null -w '%{http_code}' http://127.0.0.1:8090/ping || true)
  days_ok=$(getdays 1 -n1)
  line="$name: RSS idle $(mib "$idle") MiB, peak $(mib "$peak") MiB (bound $PEAK_MIB),"
  line+=" ${SETTLE} s after $(mib "$after") MiB (bound $((idle * 3 / 2 / 1024)));"
  line+=" then /ping $ping_ok, GetDays $days_ok"
  (($(mib "$peak") <= PEAK_MIB)) || { line+=" PEAK OVER"; fail=1; }
  ((after * 2 <= idle * 3)) || { line+=" NOT GIVEN BACK"; fail=1; }
  [[ $ping_ok == 200 && $days_ok == 1/1 ]] || { line+=" NOT ANSWERING"; fail=1; }
  echo "$line"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done
exit $fail

#!/usr/bin/env bash
# Connection flood of the HTTP/JSON gateway, on loopback only: 1,000 concurrent connections to :8090
# of stage_wall_localsheet (a 100-day schedule file via SCHEDULE_FILENAME):
#   - 200 slow ones (bench/flood/slow_clients.py): 100 idle, 100 sending a GET request one byte a
#     second, each reopened at once if the server closes it;
#   - 800 fast ones: wrk fetching GET /schedule in a loop (keep-alive).
# Prints the fast clients' rate, p99 and failures, what the server did with the slow ones, the
# service's peak RSS (VmHWM), and its open descriptors before, during (highest) and after the run;
# after all clients are gone no socket may be left, and the count must not grow from round to round.
# Exits 1 if it does, if any fast request failed, or if the peak RSS is over MEM_BUDGET_MIB.
#
#   bench/flood.sh [--netns] [build-dir]      DURATION=60 (seconds per round), ROUNDS=2,
#                                             FAST=800, IDLE=100, TRICKLE=100, MEM_BUDGET_MIB=100
#
# --netns runs everything in a fresh network namespace (unshare -n, needs root), so the fixed
# ports 8080/8090 never meet another run on the machine. Without a fake sheet server the service's
# 15-second imports fail to connect (logged); the stored schedule keeps being served.
set -euo pipefail

if [[ ${1:-} == --netns ]]; then
  shift
  exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

HERE=$(dirname "$(realpath "$0")")
BUILD=$(realpath "${1:-build}")
DURATION=${DURATION:-60}
FAST=${FAST:-800}
IDLE=${IDLE:-100}
TRICKLE=${TRICKLE:-100}
ROUNDS=${ROUNDS:-2}
MEM_BUDGET_MIB=${MEM_BUDGET_MIB:-100}
SERVICE=$BUILD/cmd/stage_wall/stage_wall_localsheet
BASELINE=$BUILD/bench/gateway/gateway_baseline_server

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "flood.sh: $tool is not installed" >&2; exit 1; }
done
[[ -x $SERVICE && -x $BASELINE ]] ||
  { echo "flood.sh: build stage_wall_localsheet and gateway_baseline_server first" >&2; exit 1; }
# The clients' descriptors: 1,000 sockets and then some.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

source "$HERE/lib.sh"

fds() { ls "/proc/$1/fd" | wc -l; }
# What each descriptor is (socket:[inode] and anon_inode:[eventfd] say little alone, but a diff of
# two listings shows the kind of what was left).
fd_kinds() { for f in "/proc/$1/fd/"*; do readlink "$f"; done | sed 's/:\[[0-9]*\]$//' | sort | uniq -c; }

"$BASELINE" --write-schedule "$work/schedule.json" --days 100
mkdir -p "$work/run"
(cd "$work/run" && SCHEDULE_FILENAME="$work/schedule.json" exec "$SERVICE") >"$work/service.log" 2>&1 &
pids+=($!)
service_pid=$!
wait_http http://127.0.0.1:8090/schedule || {
  echo "flood.sh: the service does not answer GET /schedule on 8090" >&2
  sed 's/^/  /' "$work/service.log" >&2
  exit 1
}
body=$(curl -s http://127.0.0.1:8090/schedule | wc -c)
sleep 1
fd_before=$(fds "$service_pid")
threads_before=$(awk '/^Threads/ {print $2}' "/proc/$service_pid/status")
rss_before=$(awk '/^VmRSS/ {print $2}' "/proc/$service_pid/status")
fd_kinds "$service_pid" >"$work/fds.before"
echo "flood: $FAST fast + $IDLE idle + $TRICKLE trickling connections for ${DURATION}s, $ROUNDS rounds;" \
  "schedule body $body bytes; $(nproc) cores; client fd limit $(ulimit -n)"
echo "service before: $fd_before open fds, $threads_before threads, RSS $((rss_before / 1024)) MiB"

fail=0
wrk_threads=$(($(nproc) < 4 ? $(nproc) : 4))
fd_rounds=()
for round in $(seq "$ROUNDS"); do
  python3 "$HERE/flood/slow_clients.py" --idle "$IDLE" --trickle "$TRICKLE" \
    --seconds $((DURATION + 4)) >"$work/slow.out" 2>&1 &
  slow_pid=$!
  pids+=($slow_pid)
  sleep 2

  # Descriptors and RSS every second while the load runs.
  (while kill -0 "$service_pid" 2>/dev/null; do
    echo "$(fds "$service_pid") $(awk '/^VmRSS/ {print $2}' "/proc/$service_pid/status")"
    sleep 1
  done) >"$work/samples" &
  sampler_pid=$!
  pids+=($sampler_pid)

  wrk -t"$wrk_threads" -c"$FAST" -d"${DURATION}s" --timeout 5s --latency \
    http://127.0.0.1:8090/schedule >"$work/wrk.out" 2>&1 || true
  # A fresh connection while the slow ones are still held.
  fresh=$(curl -s -o /dev/null -w '%{http_code} %{time_total}s' --max-time 5 \
    http://127.0.0.1:8090/schedule || true)
  wait "$slow_pid" || true
  kill "$sampler_pid" 2>/dev/null || true

  # After: every client is gone; give the server a moment to see the last closes.
  fd_after=
  for _ in $(seq 50); do
    fd_after=$(fds "$service_pid")
    ((fd_after <= fd_before)) && break
    sleep 0.2
  done
  fd_rounds+=("$fd_after")
  threads=$(awk '/^Threads/ {print $2}' "/proc/$service_pid/status")
  sockets_before=$(awk '/socket/ {n += $1} END {print n + 0}' "$work/fds.before")
  sockets_after=$(fd_kinds "$service_pid" | awk '/socket/ {n += $1} END {print n + 0}')
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$service_pid/status")
  rss_after=$(awk '/^VmRSS/ {print $2}' "/proc/$service_pid/status")
  fd_max=$(awk '$1 > m {m = $1} END {print m + 0}' "$work/samples")
  rss_max=$(awk '$2 > m {m = $2} END {print m + 0}' "$work/samples")
  rate=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  total=$(awk '/requests in/ {print $1}' "$work/wrk.out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/wrk.out")
  sockerr=$(grep 'Socket errors' "$work/wrk.out" || echo "Socket errors: none")

  echo
  echo "round $round:"
  echo "  fast clients (wrk, $FAST connections, GET /schedule): ${rate:--} req/s, p99 ${p99:--}," \
    "${total:--} requests, ${non2xx:-0} non-2xx; ${sockerr# }"
  sed 's/^/  slow clients: /' "$work/slow.out" | grep -v ': slow clients:' || true
  echo "  fresh connection during the flood: GET /schedule -> ${fresh:--}"
  echo "  service: peak RSS (VmHWM) $((hwm / 1024)) MiB (highest sampled VmRSS $((rss_max / 1024)) MiB," \
    "idle after $((rss_after / 1024)) MiB);" \
    "open fds before $fd_before, during (highest) $fd_max, after $fd_after" \
    "(sockets $sockets_before -> $sockets_after); threads $threads_before -> $threads"
  if [[ -n ${non2xx:-} ]] || grep -q 'Socket errors' "$work/wrk.out" || [[ -z ${total:-} ]]; then
    echo "  FAIL: fast requests failed"; fail=1
  fi
  if ((fd_after != fd_before)); then
    echo "  descriptors differ from the start ($fd_before -> $fd_after); kinds before and after:"
    fd_kinds "$service_pid" | diff "$work/fds.before" - | sed 's/^/    /' || true
  fi
  if ((sockets_after != sockets_before)); then
    echo "  FAIL: sockets left open ($sockets_before -> $sockets_after)"; fail=1
  fi
done

# A leak grows with every round; a pool that settles after the first flood does not.
echo
if ((fd_rounds[-1] != fd_before)); then
  if ((ROUNDS > 1 && fd_rounds[-1] == fd_rounds[0])); then
    echo "note: $((fd_rounds[0] - fd_before)) descriptors more than at the start after the first round" \
      "only, none more after the others (${fd_rounds[*]})"
  else
    echo "FAIL: descriptors grow round after round ($fd_before -> ${fd_rounds[*]})"; fail=1
  fi
fi
if ((hwm / 1024 > MEM_BUDGET_MIB)); then
  echo "FAIL: peak RSS $((hwm / 1024)) MiB is over the budget of $MEM_BUDGET_MIB MiB"; fail=1
fi
((fail == 0)) && echo "ok: every fast request served, no socket left open, no descriptor growth," \
  "peak RSS within $MEM_BUDGET_MIB MiB"
exit "$fail"

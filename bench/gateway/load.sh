#!/usr/bin/env bash
# Load run of the HTTP/JSON gateway, all in one go, on loopback only:
#   - the service (stage_wall_localsheet on 8080/8090, a 100-day schedule file via
#     SCHEDULE_FILENAME) when it is built and serves HTTP;
#   - the gateway harness in front of the baseline server (the gateway's own cost, always);
#   - the baseline gRPC server (no file, a reply built once), callback and synchronous API;
#   - nginx serving the same JSON bodies as static files, for context;
#   - the reply ceiling: GetDays' reply framed in advance and written at once, no gRPC at all, so
#     that h2load over one connection against it shows what h2load itself can take in: no server
#     can be measured faster than that in the same run.
# wrk drives GET /ping and GET /schedule with 64 connections; h2load drives Ping and GetDays over
# one HTTP/2 connection with 100 concurrent streams. Prints rates, p99 latencies, ratios to the
# best one-connection baseline (the anchor), the ratio of the service's GET /schedule to its own
# GetDays on 8080, the service's RSS (idle, peak under wrk, settled 10 s after wrk) and how many
# connections its gateway opened to port 8080 while wrk drove it.
#
#   bench/gateway/load.sh [--netns] [build-dir]    DURATION=10 (seconds per run), WRK_THREADS=4
#
# Then ROUNDS=5 paired rounds of ROUND_DURATION=4 seconds: each runs the anchor, then the gateway
# (the service's, else the harness), Ping then GetDays (and the reply ceiling and the service's
# own GetDays on 8080), and the medians of their ratios are printed; each also runs the anchor's
# Ping at 64 streams, as many calls as wrk's 64 connections can keep in flight, which bounds what
# the gateway's GET /ping can show. This machine's speed drifts by tens of percent from minute to
# minute; a ratio of two runs taken seconds apart, and its median over rounds, says more than one
# of runs minutes apart.
#
# SERVICE_PRELOAD=/usr/lib/x86_64-linux-gnu/libmimalloc.so.2 preloads a library into the service
# alone (an allocator trial); the baselines, nginx and the load tools run as they are.
#
# --netns runs everything in a fresh network namespace (unshare -n, needs root), so the fixed
# ports 8080/8090 never meet another run on the machine.
set -euo pipefail

if [[ ${1:-} == --netns ]]; then
  shift
  exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

BUILD=$(realpath "${1:-build}")
DURATION=${DURATION:-10}
WRK_THREADS=${WRK_THREADS:-4}
ROUNDS=${ROUNDS:-5}
ROUND_DURATION=${ROUND_DURATION:-4}
BASELINE=$BUILD/bench/gateway/gateway_baseline_server
HARNESS=$BUILD/bench/gateway/gateway_harness
CEILING=$BUILD/bench/gateway/gateway_client_ceiling
REPLY_CEILING=$BUILD/bench/gateway/gateway_reply_ceiling
SERVICE=$BUILD/cmd/stage_wall/stage_wall_localsheet
PING=/gulls.stage_wall.stageWall/Ping
GETDAYS=/gulls.stage_wall.stageWall/GetDays

for tool in wrk h2load nginx curl ss; do
  command -v "$tool" >/dev/null || { echo "load.sh: $tool is not installed" >&2; exit 1; }
done
[[ -x $BASELINE && -x $HARNESS && -x $CEILING && -x $REPLY_CEILING ]] ||
  { echo "load.sh: build the gateway_* targets first" >&2; exit 1; }

source "$(dirname "$(realpath "$0")")/../lib.sh"

wait_port() {  # port
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

declare -A RATE P99 CPU URL

# CPU time (user + system, in clock ticks) a process has used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# wrk <name> <url> [pid]: 64 connections; with a pid, also its CPU time per request.
run_wrk() {
  local out before after
  [[ -n ${3:-} ]] && before=$(cpu_ticks "$3")
  out=$(wrk -t"$WRK_THREADS" -c64 -d"${DURATION}s" --latency "$2")
  RATE[$1]=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  P99[$1]=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if [[ -n ${3:-} ]]; then
    after=$(cpu_ticks "$3")
    CPU[$1]=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v r="${RATE[$1]}" \
      -v d="$DURATION" 'BEGIN { printf "%.0fus", 1e6 * t / hz / (r * d) }')
  fi
  if grep -q "Non-2xx" <<<"$out"; then echo "warning: $1: $(grep Non-2xx <<<"$out")" >&2; fi
}

# h2load <name> <url> [streams]: one connection, 100 concurrent streams (or as many as given),
# gRPC framing (an empty message).
run_h2load() {
  local out log="$work/h2.log"
  URL[$1]=$2
  rm -f "$log"
  out=$(h2load -c1 -m"${3:-100}" -D "$DURATION" --warm-up-time=1 -d "$work/empty.grpc" \
    -H 'content-type: application/grpc' -H 'te: trailers' --log-file="$log" "$2")
  RATE[$1]=$(awk '/^finished in/ {print $4}' <<<"$out")
  # The log holds one line per request: start time, status, microseconds taken.
  P99[$1]=$(awk '{print $3}' "$log" | sort -n | awk '{v[NR]=$1} END {
    if (NR == 0) { print "-"; exit }
    i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2fms\n", v[i] / 1000 }')
  if ! grep -q "succeeded, 0 failed, 0 errored" <<<"$out"; then
    echo "warning: $1: $(grep '^requests:' <<<"$out")" >&2
  fi
}

# Client ends of connections to port 8080 seen while `$1` runs, sampled every 0.1 s, into $2.
watch_8080() {
  while kill -0 "$1" 2>/dev/null; do
    ss -Htn state established '( dport = :8080 )' | awk '{print $3}' >>"$2"
    sleep 0.1
  done
}

printf '\0\0\0\0\0' >"$work/empty.grpc"
"$BASELINE" --write-schedule "$work/schedule.json" --days 100

# Baselines: callback API on 18081, synchronous API on 18082, each method at its best on 18083.
"$BASELINE" --port 18081 --api callback 2>"$work/baseline-callback.log" & pids+=($!)
"$BASELINE" --port 18082 --api sync 2>"$work/baseline-sync.log" & pids+=($!)
"$BASELINE" --port 18083 --api mixed 2>"$work/baseline-mixed.log" & pids+=($!)
"$REPLY_CEILING" --port 18084 2>"$work/reply-ceiling.log" & pids+=($!)
wait_port 18081 && wait_port 18082 && wait_port 18083 && wait_port 18084

# The gateway alone, in front of the mixed baseline.
"$HARNESS" --target 127.0.0.1:18083 --listen 127.0.0.1:18091 2>"$work/harness.log" & pids+=($!)
harness_pid=$!
wait_http http://127.0.0.1:18091/ping

# The service, if built and wired with its gateway.
service_pid=
if [[ -x $SERVICE ]]; then
  mkdir -p "$work/run"
  (cd "$work/run" && SCHEDULE_FILENAME="$work/schedule.json" \
    exec ${SERVICE_PRELOAD:+env "LD_PRELOAD=$SERVICE_PRELOAD"} "$SERVICE") \
    2>"$work/service.log" & pids+=($!)
  service_pid=$!
  # Another process on 8080/8090 would answer in its place: the service must still be running.
  if ! wait_http http://127.0.0.1:8090/schedule || ! kill -0 "$service_pid" 2>/dev/null; then
    echo "note: the service does not answer GET /schedule on 8090; measuring the harness only" >&2
    sed 's/^/  service: /' "$work/service.log" >&2 || true
    kill "$service_pid" 2>/dev/null || true
    service_pid=
  fi
fi

# nginx with the same bodies (its workers may run as another user: let them read).
mkdir -p "$work/www" "$work/nginx"
chmod 755 "$work" "$work/www"
printf '{}' >"$work/www/ping"
curl -sf http://127.0.0.1:18091/schedule -o "$work/www/schedule"
chmod 644 "$work/www/ping" "$work/www/schedule"
START_NGINX_PROBE=/ping start_nginx 4 18092 || exit 1

echo "schedule: 100 days, JSON body $(stat -c %s "$work/www/schedule") bytes;" \
  "runs of ${DURATION}s; $(nproc) cores"

run_h2load base_cb_ping "http://127.0.0.1:18081$PING"
run_h2load base_cb_days "http://127.0.0.1:18081$GETDAYS"
run_h2load base_sync_ping "http://127.0.0.1:18082$PING"
run_h2load base_sync_days "http://127.0.0.1:18082$GETDAYS"
run_h2load base_mixed_ping "http://127.0.0.1:18083$PING"
run_h2load base_mixed_days "http://127.0.0.1:18083$GETDAYS"
run_h2load reply_ceiling "http://127.0.0.1:18084$GETDAYS"
# What the gateway's gRPC client alone gets over its one connection (no HTTP in front).
RATE[ceiling_ping]=$("$CEILING" --target 127.0.0.1:18083 --inflight 64 --seconds "$DURATION" |
  awk '{print $2}')
RATE[ceiling_days]=$("$CEILING" --target 127.0.0.1:18083 --method GetDays --inflight 64 \
  --seconds "$DURATION" | awk '{print $2}')
run_wrk harness_ping http://127.0.0.1:18091/ping "$harness_pid"
run_wrk harness_days http://127.0.0.1:18091/schedule "$harness_pid"
harness_rss=$(kib "$harness_pid" VmHWM)
if [[ -n $service_pid ]]; then
  # The HTTP load first, so that the service's peak RSS is that of the gateway's load alone.
  service_idle=$(kib "$service_pid" VmRSS)
  : >"$work/conns"
  sleep "$((2 * DURATION + 2))" & watcher_clock=$!
  watch_8080 "$watcher_clock" "$work/conns" & watcher=$!
  run_wrk svc_http_ping http://127.0.0.1:8090/ping "$service_pid"
  run_wrk svc_http_days http://127.0.0.1:8090/schedule "$service_pid"
  kill "$watcher_clock" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  service_rss=$(kib "$service_pid" VmHWM)
  service_conns=$(sort -u "$work/conns" | grep -c . || true)
  sleep 10
  service_settled=$(kib "$service_pid" VmRSS)
  run_h2load svc_ping "http://127.0.0.1:8080$PING"
  run_h2load svc_days "http://127.0.0.1:8080$GETDAYS"
  service_rss_grpc=$(kib "$service_pid" VmHWM)
fi
run_wrk nginx_ping http://127.0.0.1:18092/ping
run_wrk nginx_days http://127.0.0.1:18092/schedule

row() {
  printf '  %-46s %10s req/s   p99 %-9s %s\n' "$1" "${RATE[$2]:--}" "${P99[$2]:--}" \
    "${CPU[$2]:+CPU/request ${CPU[$2]}}"
}
echo
echo "gRPC, h2load, 1 connection x 100 streams:"
row "baseline Ping (callback API)" base_cb_ping
row "baseline Ping (synchronous API)" base_sync_ping
row "baseline GetDays (callback API)" base_cb_days
row "baseline GetDays (synchronous API)" base_sync_days
row "baseline Ping (mixed: callback)" base_mixed_ping
row "baseline GetDays (mixed: synchronous)" base_mixed_days
row "reply ceiling GetDays (no gRPC: h2load's own)" reply_ceiling
if [[ -n $service_pid ]]; then
  row "service :8080 Ping" svc_ping
  row "service :8080 GetDays" svc_days
fi
row "gateway's client alone, Ping, 64 in flight" ceiling_ping
row "gateway's client alone, GetDays, 64 in flight" ceiling_days
echo "HTTP, wrk, 64 connections:"
row "gateway harness GET /ping (mixed baseline)" harness_ping
row "gateway harness GET /schedule" harness_days
if [[ -n $service_pid ]]; then
  row "service :8090 GET /ping" svc_http_ping
  row "service :8090 GET /schedule" svc_http_days
fi
row "nginx static {}" nginx_ping
row "nginx static schedule body" nginx_days

best() { printf '%s\n' "$@" | sort -g | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
# The anchor of each method: the baseline run with the best rate, and its p99.
anchor() {  # names...
  local name best_name= best_rate=0
  for name in "$@"; do
    if awk -v a="${RATE[$name]}" -v b="$best_rate" 'BEGIN { exit !(a > b) }'; then
      best_name=$name best_rate=${RATE[$name]}
    fi
  done
  echo "$best_name"
}
ms() { awk -v v="$1" 'BEGIN { if (v ~ /us$/) print v / 1000; else if (v ~ /ms$/) print v + 0;
  else if (v ~ /s$/) print v * 1000; else print "-" }'; }
p99_ratio() { awk -v a="$(ms "$1")" -v b="$(ms "$2")" 'BEGIN {
  if (a == "-" || b == "-" || b <= 0) print "-"; else printf "%.1f", a / b }'; }
anchor_ping=$(anchor base_cb_ping base_sync_ping base_mixed_ping)
anchor_days=$(anchor base_cb_days base_sync_days base_mixed_days)
best_ping=${RATE[$anchor_ping]}
best_days=${RATE[$anchor_days]}
echo "ratios to the anchor, the best one-connection baseline (budget):"
echo "  anchors: Ping $best_ping/s p99 ${P99[$anchor_ping]} ($anchor_ping)," \
  "GetDays $best_days/s p99 ${P99[$anchor_days]} ($anchor_days)"
echo "  harness GET /ping:             $(ratio "${RATE[harness_ping]}" "$best_ping")," \
  "p99 x$(p99_ratio "${P99[harness_ping]}" "${P99[$anchor_ping]}")"
echo "  harness GET /schedule:         $(ratio "${RATE[harness_days]}" "$best_days")," \
  "p99 x$(p99_ratio "${P99[harness_days]}" "${P99[$anchor_days]}")"
if [[ -n $service_pid ]]; then
  echo "  :8090 GET /ping:               $(ratio "${RATE[svc_http_ping]}" "$best_ping")" \
    "(>= 0.85), p99 x$(p99_ratio "${P99[svc_http_ping]}" "${P99[$anchor_ping]}") (<= x2)"
  echo "  :8090 GET /schedule:           $(ratio "${RATE[svc_http_days]}" "$best_days")" \
    "(>= 0.70), p99 x$(p99_ratio "${P99[svc_http_days]}" "${P99[$anchor_days]}") (<= x2)"
  echo "  :8080 GetDays:                 $(ratio "${RATE[svc_days]}" "$best_days") (>= 1.6)"
  echo "  :8080 GetDays / reply ceiling: $(ratio "${RATE[svc_days]}" "${RATE[reply_ceiling]}")"
  echo "  :8090 GET /schedule / :8080 GetDays: $(ratio "${RATE[svc_http_days]}" "${RATE[svc_days]}")" \
    "(>= 0.8)"
fi
echo "  reply ceiling:                 $(ratio "${RATE[reply_ceiling]}" "$best_days")" \
  "(the most any GetDays can show over one connection)"
echo "  gateway's client alone, Ping:  $(ratio "${RATE[ceiling_ping]}" "$best_ping")"
echo "  gateway's client alone, GetDays: $(ratio "${RATE[ceiling_days]}" "$best_days")"
echo "  GET /ping / nginx:             $(ratio "${RATE[harness_ping]}" "${RATE[nginx_ping]}")"
echo "  GET /schedule / nginx:         $(ratio "${RATE[harness_days]}" "${RATE[nginx_days]}")"
echo "peak RSS: gateway harness $((harness_rss / 1024)) MiB" \
  "${service_pid:+, service under wrk on :8090 $((service_rss / 1024)) MiB (budget 50 MiB),}" \
  "${service_pid:+after h2load on :8080 as well $((service_rss_grpc / 1024)) MiB}"
if [[ -n $service_pid ]]; then
  echo "service RSS: idle $((service_idle / 1024)) MiB, 10 s after wrk" \
    "$((service_settled / 1024)) MiB (budget idle + 5 MiB)"
fi
if [[ -n $service_pid ]]; then
  echo "connections to :8080 while wrk drove :8090: $service_conns (budget 1)"
fi

(( ROUNDS > 0 )) || exit 0
median() { sort -g | awk '{v[NR] = $1} END { if (NR == 0) print "-";
  else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
gateway=http://127.0.0.1:8090 gateway_name=":8090"
[[ -n $service_pid ]] || gateway=http://127.0.0.1:18091 gateway_name="harness"
DURATION=$ROUND_DURATION
echo
echo "paired rounds of ${ROUND_DURATION}s, anchor then $gateway_name (rate ratio, p99 ratio);"
echo "the anchor's Ping at 64 streams shows what 64 connections can keep in flight at best:"
declare -a r_ping p_ping r_days p_days r_cap r_own r_via r_top r_reach
for round in $(seq "$ROUNDS"); do
  run_h2load round_anchor_ping "${URL[$anchor_ping]}"
  run_h2load round_anchor_ping64 "${URL[$anchor_ping]}" 64
  run_wrk round_ping "$gateway/ping"
  run_h2load round_anchor_days "${URL[$anchor_days]}"
  run_wrk round_days "$gateway/schedule"
  run_h2load round_reply_ceiling "http://127.0.0.1:18084$GETDAYS"
  r_top+=("$(ratio "${RATE[round_reply_ceiling]}" "${RATE[round_anchor_days]}")")
  if [[ -n $service_pid ]]; then
    run_h2load round_own_days "http://127.0.0.1:8080$GETDAYS"
    r_own+=("$(ratio "${RATE[round_own_days]}" "${RATE[round_anchor_days]}")")
    r_via+=("$(ratio "${RATE[round_days]}" "${RATE[round_own_days]}")")
    r_reach+=("$(ratio "${RATE[round_own_days]}" "${RATE[round_reply_ceiling]}")")
  fi
  r_cap+=("$(ratio "${RATE[round_anchor_ping64]}" "${RATE[round_anchor_ping]}")")
  r_ping+=("$(ratio "${RATE[round_ping]}" "${RATE[round_anchor_ping]}")")
  p_ping+=("$(p99_ratio "${P99[round_ping]}" "${P99[round_anchor_ping]}")")
  r_days+=("$(ratio "${RATE[round_days]}" "${RATE[round_anchor_days]}")")
  p_days+=("$(p99_ratio "${P99[round_days]}" "${P99[round_anchor_days]}")")
  printf '  round %d: Ping %s/s, at 64 streams %s/s: %s, GET /ping %s/s: %s, p99 x%s;' \
    "$round" "${RATE[round_anchor_ping]}" "${RATE[round_anchor_ping64]}" "${r_cap[-1]}" \
    "${RATE[round_ping]}" "${r_ping[-1]}" "${p_ping[-1]}"
  printf ' GetDays %s/s, GET /schedule %s/s: %s, p99 x%s' \
    "${RATE[round_anchor_days]}" "${RATE[round_days]}" "${r_days[-1]}" "${p_days[-1]}"
  printf '; reply ceiling %s/s: %s' "${RATE[round_reply_ceiling]}" "${r_top[-1]}"
  if [[ -n $service_pid ]]; then
    printf '; :8080 GetDays %s/s: %s (of the ceiling %s), GET /schedule to it %s' \
      "${RATE[round_own_days]}" "${r_own[-1]}" "${r_reach[-1]}" "${r_via[-1]}"
  fi
  printf '\n'
done
echo "  medians: Ping at 64 streams $(printf '%s\n' "${r_cap[@]}" | median)," \
  "GET /ping $(printf '%s\n' "${r_ping[@]}" | median) (>= 0.85)," \
  "p99 x$(printf '%s\n' "${p_ping[@]}" | median) (<= x2);" \
  "GET /schedule $(printf '%s\n' "${r_days[@]}" | median) (>= 0.70)," \
  "p99 x$(printf '%s\n' "${p_days[@]}" | median) (<= x2)${service_pid:+;}" \
  "reply ceiling $(printf '%s\n' "${r_top[@]}" | median);" \
  "${service_pid:+:8080 GetDays $(printf '%s\n' "${r_own[@]}" | median) (>= 1.6)}" \
  "${service_pid:+(of the ceiling $(printf '%s\n' "${r_reach[@]}" | median)),}" \
  "${service_pid:+GET /schedule to :8080 GetDays $(printf '%s\n' "${r_via[@]}" | median) (>= 0.8)}"

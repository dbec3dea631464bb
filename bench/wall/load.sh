#!/usr/bin/env bash
# Load run of the wall, on loopback only: the service (stage_wall_localsheet, fixed ports 8080 and
# 8090, the web listener on 8070) on a 100-day schedule file. wrk drives, with 64 connections,
# GET /schedule on the gateway beside the wall's /schedule.json (plain, gzip, and conditional,
# answered 304), /schedule.ics (whole and of one chosen number) and the page; nginx serves the same
# /schedule.json bytes, plain and gzip (gzip_static, the service's own compressed body), from files
# with as many worker processes as the web listener has threads (2), and the ratios are printed;
# then bench/wall/subscribers.py holds 1,000 event streams open.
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

for tool in wrk curl python3 nginx; do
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
  if grep -q "Non-2xx" <<<"$out" && [[ ${3:-} != If-None-Match* ]]; then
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

# nginx with the same bytes, plain and precompressed, and as many workers as the web listener
# has HTTP threads (its workers may run as another user: let them read).
mkdir -p "$work/www" "$work/nginx"
chmod 755 "$work" "$work/www"
curl -sf http://127.0.0.1:8070/schedule.json -o "$work/www/schedule.json"
curl -sf -H 'Accept-Encoding: gzip' http://127.0.0.1:8070/schedule.json \
  -o "$work/www/schedule.json.gz"
chmod 644 "$work/www/"*
START_NGINX_PROBE=/schedule.json start_nginx 2 18072 "gzip_static on;" "gzip_vary on;" || exit 1
echo "gzip: /schedule.json $(stat -c %s "$work/www/schedule.json.gz") bytes, nginx sends" \
  "$(curl -sf -H 'Accept-Encoding: gzip' http://127.0.0.1:18072/schedule.json | wc -c)"

# The first dance number of the schedule, for a calendar of one choice.
number=$(python3 -c 'import json, sys, urllib.parse
days = json.load(open(sys.argv[1]))
print(urllib.parse.quote([n["name"] for d in days for p in d["performances"] for n in p["numbers"]][0]))' \
  "$work/schedule.json")
GZ="Accept-Encoding: gzip"
run_wrk gateway http://127.0.0.1:8090/schedule
run_wrk json http://127.0.0.1:8070/schedule.json
run_wrk json_gz http://127.0.0.1:8070/schedule.json "$GZ"
run_wrk nginx http://127.0.0.1:18072/schedule.json
run_wrk nginx_gz http://127.0.0.1:18072/schedule.json "$GZ"
CPU[nginx]=-  # the service's CPU time means nothing there
CPU[nginx_gz]=-
run_wrk ics http://127.0.0.1:8070/schedule.ics
run_wrk ics_gz http://127.0.0.1:8070/schedule.ics "$GZ"
run_wrk ics_number "http://127.0.0.1:8070/schedule.ics?number=$number" "$GZ"
run_wrk page_gz http://127.0.0.1:8070/ "$GZ"
run_wrk json304 http://127.0.0.1:8070/schedule.json "If-None-Match: $etag"

printf "%-48s %12s %10s %10s\n" "wrk -t$WRK_THREADS -c64, ${DURATION}s" "req/s" "p99" "CPU/req"
row() { printf "%-48s %12s %10s %10s\n" "$1" "${RATE[$2]}" "${P99[$2]}" "${CPU[$2]:--}"; }
row ":8090 GET /schedule (gateway, gRPC hop)" gateway
row ":8070 GET /schedule.json" json
row ":8070 GET /schedule.json, gzip" json_gz
row "nginx, 2 workers: the same bytes" nginx
row "nginx, 2 workers: the same bytes, gzip_static" nginx_gz
row ":8070 GET /schedule.ics" ics
row ":8070 GET /schedule.ics, gzip" ics_gz
row ":8070 GET /schedule.ics?number=<one>, gzip" ics_number
row ":8070 GET /, gzip" page_gz
row ":8070 GET /schedule.json, If-None-Match (304)" json304
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
echo "/schedule.json / :8090 /schedule:  $(ratio "${RATE[json]}" "${RATE[gateway]}")"
echo "/schedule.json / nginx, plain:     $(ratio "${RATE[json]}" "${RATE[nginx]}")"
echo "/schedule.json / nginx, gzip:      $(ratio "${RATE[json_gz]}" "${RATE[nginx_gz]}")"

python3 "$HERE/subscribers.py" 8070 "$service_pid" "$work/schedule.json" "$STREAMS"

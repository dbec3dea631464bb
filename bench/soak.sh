#!/usr/bin/env bash
# Soak run of the whole service, on loopback only (not in CI):
#   - stage_wall_localsheet (gRPC 8080, HTTP 8090), importing every 15 s from the fake spreadsheet
#     server on 127.0.0.1:18089, whose sheet (a Cyrillic CSV) is rewritten every 5 s, alternating two
#     contents and a counter, so every import cycle sees a changed sheet;
#   - a constant read load: wrk, 8 connections, GET /schedule and GET /ping in turn with a 20 ms pause
#     (a few hundred requests a second), and h2load, one HTTP/2 connection calling GetDays 20 times a
#     second;
#   - every 30 s: the service's RSS and open descriptors, and whether the served schedule changed.
# Ends with a summary: requests and failed replies (anything but 200 is a failure: the read load
# starts after the first save), saves against import cycles, log errors, RSS first/last/max.
# Exits 1 if any check fails.
#
#   bench/soak.sh [--netns] [build-dir] [seconds]      seconds defaults to 1800
#
# --netns runs everything in a fresh network namespace (unshare -n, needs root), so the fixed
# ports 8080/8090/18089 never meet another run on the machine.
set -euo pipefail

if [[ ${1:-} == --netns ]]; then
  shift
  exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

HERE=$(dirname "$(realpath "$0")")
ROOT=$(dirname "$HERE")
BUILD=$(realpath "${1:-build}")
DURATION=${2:-1800}
SERVICE=$BUILD/cmd/stage_wall/stage_wall_localsheet
FAKE=$ROOT/tests/support/fake_sheets.py
GETDAYS=/gulls.stage_wall.stageWall/GetDays
PERIOD=15

for tool in wrk h2load curl python3; do
  command -v "$tool" >/dev/null || { echo "soak.sh: $tool is not installed" >&2; exit 1; }
done
[[ -x $SERVICE ]] || { echo "soak.sh: build stage_wall_localsheet first ($SERVICE)" >&2; exit 1; }

source "$HERE/lib.sh"

# sheet <n>: the sheet of step n; even and odd steps differ in shape, n shows in a name.
sheet() {
  local n=$1
  echo 'ДАТА,день недели,НАЗВАНИЕ,МЕСТО,время СБОРА (для концерта),время НАЧАЛА,ЧТО ТАНЦУЕМ,КОСТЮМЫ'
  if ((n % 2 == 0)); then
    echo "1 мая,пятница,Концерт №$n,Дом культуры,17:30,18:00,\"Вальс, Полька\",красные"
    echo ",,Репетиция,Зал «Заря»,,19:30,Кадриль,"
    echo "9 мая,суббота,Парад,Площадь,09:00,10:00,Марш,парадные"
  else
    echo "2 июня,вторник,Фестиваль №$n,\"Парк, эстрада\",11:00,12:00,\"Хоровод\",белые"
    echo "3 июня,среда,-,пропуск,,,,"
    echo "15 июля,среда,Гастроли,Ярославль,06:00,19:00,\"Барыня\nЯблочко\",народные"
  fi
}

write_sheet() {  # n: written whole, then renamed, so a request never sees half a file
  sheet "$1" >"$work/sheet.tmp"
  mv "$work/sheet.tmp" "$work/sheet.csv"
}

write_sheet 0
python3 "$FAKE" --port 18089 --csv "$work/sheet.csv" >"$work/fake.out" 2>"$work/fake.log" &
pids+=($!)
wait_http http://127.0.0.1:18089/__requests || { echo "soak.sh: fake server did not start" >&2; exit 1; }

(n=0; while sleep 5; do n=$((n + 1)); write_sheet "$n"; done) & pids+=($!)

mkdir -p "$work/run"
(cd "$work/run" && SCHEDULE_FILENAME="$work/run/schedule.json" exec "$SERVICE") \
  >"$work/service.log" 2>&1 &
pids+=($!)
service_pid=$!

# The read load starts once the first import is stored: from then on every reply must be 200.
for _ in $(seq $((PERIOD * 20 + 100))); do
  grep -q "save story to:" "$work/service.log" && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "save story to:" "$work/service.log"; then
  echo "soak.sh: no save within $((PERIOD * 2 + 10)) s; service log:" >&2
  sed 's/^/  /' "$work/service.log" >&2
  exit 1
fi
wait_http http://127.0.0.1:8090/schedule || { echo "soak.sh: GET /schedule fails after the first save" >&2; exit 1; }

start=$(date +%s)
echo "soak: ${DURATION}s from $(date -u +%H:%M:%S) UTC; imports every ${PERIOD}s; $(nproc) cores"
SOAK_DELAY_MS=20 wrk -t2 -c8 -d"${DURATION}s" -s "$HERE/soak/reads.lua" http://127.0.0.1:8090 \
  >"$work/wrk.out" 2>&1 &
wrk_pid=$!
pids+=($wrk_pid)
printf '\0\0\0\0\0' >"$work/empty.grpc"
h2load -c1 -m1 --rps=20 -D "$DURATION" -d "$work/empty.grpc" -H 'content-type: application/grpc' \
  -H 'te: trailers' "http://127.0.0.1:8080$GETDAYS" >"$work/h2load.out" 2>&1 &
h2_pid=$!
pids+=($h2_pid)

rss=()
changes=0
last_sum=
printf '%8s %10s %10s %5s %7s %s\n' elapsed "RSS KiB" "HWM KiB" fds saves "schedule"
while kill -0 "$wrk_pid" 2>/dev/null; do
  left=$((start + DURATION - $(date +%s)))
  ((left > 0)) || break
  sleep $((left < 30 ? left : 30)) &
  wait $! || true
  kill -0 "$service_pid" 2>/dev/null || { echo "soak.sh: the service exited" >&2; break; }
  kb=$(awk '/^VmRSS/ {print $2}' "/proc/$service_pid/status")
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$service_pid/status")
  fds=$(ls "/proc/$service_pid/fd" | wc -l)
  saves=$(grep -c "save story to:" "$work/service.log" || true)
  sum=$(curl -s http://127.0.0.1:8090/schedule | md5sum | cut -c1-8)
  [[ -n $last_sum && $sum != "$last_sum" ]] && changes=$((changes + 1))
  last_sum=$sum
  rss+=("$kb")
  printf '%8s %10s %10s %5s %7s %s\n' "$(($(date +%s) - start))s" "$kb" "$hwm" "$fds" "$saves" "$sum"
done
wait "$wrk_pid" || true
wait "$h2_pid" || true
elapsed=$(($(date +%s) - start))

fail=0
check() {  # ok-condition-result message
  if [[ $1 == 0 ]]; then echo "  ok    $2"; else echo "  FAIL  $2"; fail=1; fi
}

# Replies.
ok200=$(awk '$1 == "status" && $2 == 200 {print $3}' "$work/wrk.out")
ok200=${ok200:-0}
other=$(awk '$1 == "status" && $2 != 200 {n += $3} END {print n + 0}' "$work/wrk.out")
sockerr=$(awk '$1 == "errors" {print $3 + $5 + $7 + $9}' "$work/wrk.out")
sockerr=${sockerr:-0}
wrk_p99=$(awk '$1 == "p99" {print $2}' "$work/wrk.out")
h2_line=$(grep '^requests:' "$work/h2load.out" || echo "requests: -")
h2_status=$(grep '^status codes:' "$work/h2load.out" || echo "status codes: -")
h2_ok=$(awk '/^requests:/ {print $8}' "$work/h2load.out")
h2_bad=$(awk '/^requests:/ {print $10 + $12 + $14}' "$work/h2load.out")
# Saves: one per cycle, none missing (gaps from the log's own timestamps).
saves=$(grep -c "save story to:" "$work/service.log" || true)
errors=$(grep -c "Error parse schedule\|Error save\|ERROR" "$work/service.log" || true)
fetches=$(curl -s http://127.0.0.1:18089/__requests || echo -)
max_gap=$(grep "save story to:" "$work/service.log" | awk '{
  split($1, d, "/"); split($2, t, ":")
  s = mktime(d[1] " " d[2] " " d[3] " " t[1] " " t[2] " " t[3])
  if (NR > 1 && s - p > g) g = s - p
  p = s } END { print g + 0 }')
# Memory: the first sample after warm-up against the last and the highest.
first=${rss[0]:-0}
last=${rss[-1]:-0}
max=$(printf '%s\n' "${rss[@]:-0}" | sort -n | tail -1)
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$service_pid/status" 2>/dev/null || echo 0)

echo
echo "summary (${elapsed}s of load):"
echo "  HTTP :8090 (wrk, 8 connections): $((ok200 + other)) replies, $ok200 x 200, $other other," \
  "$sockerr socket errors, p99 $wrk_p99"
echo "  gRPC :8080 GetDays (h2load, 20/s): $h2_line; $h2_status"
echo "  imports: $fetches sheet fetches, $saves saves (expected ~$((elapsed / PERIOD)))," \
  "longest gap between saves ${max_gap}s, $errors error lines; served schedule changed" \
  "$changes times in $((${#rss[@]} - 1)) samples"
echo "  RSS: first $((first / 1024)) MiB, last $((last / 1024)) MiB, max $((max / 1024)) MiB" \
  "(samples every 30 s), peak (VmHWM) $((hwm / 1024)) MiB"
echo "checks:"
check $((other + sockerr)) "every HTTP reply was 200, no socket errors"
check $((h2_bad > 0 || ${h2_ok:-0} == 0)) "every GetDays call answered"
check $((saves < elapsed / PERIOD - 1)) "a save every cycle ($saves saves)"
check $((max_gap > PERIOD + 5)) "no missed cycle (longest gap ${max_gap}s)"
check $((errors > 0)) "no error lines in the service log"
check $((changes == 0)) "the served schedule follows the sheet"
check $((last > first + first / 5)) "flat memory (last RSS within 20% of the first)"
if ((errors > 0)); then
  echo "service log errors (first 10):"
  grep "Error parse schedule\|Error save\|ERROR" "$work/service.log" | head -10 | sed 's/^/  /'
fi
exit "$fail"

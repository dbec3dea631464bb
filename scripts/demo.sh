#!/usr/bin/env bash
# Runs stage_wall on this machine against a bundled example sheet, with no internet access and no
# sheet of your own: a small spreadsheet server on loopback serves examples/demo_sheet.csv, and
# the service (the stage_wall_localsheet build, which fetches its sheet from that server) imports
# it once a period: STAGE_WALL_TEST_IMPORT_PERIOD_MS, 1 s unless the build sets another (the
# service itself: 15 s). Edit the CSV while the demo runs and the next import picks the change up.
# Ctrl-C stops both processes.
#
#   scripts/setup.sh && scripts/demo.sh
#
# Settings (environment):
#   BUILD_DIR       the build folder (default: build)
#   DEMO_SHEET      the CSV to serve (default: examples/demo_sheet.csv)
#   DEMO_DIR        where the schedule file is kept (default: <build folder>/demo)
#   DEMO_WEB_ADDR   address of the people's listener, the wall (default: 127.0.0.1:8070)
#   DEMO_ADMIN_ADDR address of the operator's listener: /status, /metrics (default:
#                   127.0.0.1:8071)
#   STAGE_WALL_BIN  the service binary (default: <build folder>/cmd/stage_wall/stage_wall_localsheet)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
bin=${STAGE_WALL_BIN:-$build/cmd/stage_wall/stage_wall_localsheet}
sheet=${DEMO_SHEET:-$repo/examples/demo_sheet.csv}
state=${DEMO_DIR:-$build/demo}
web=${DEMO_WEB_ADDR:-127.0.0.1:8070}
admin=${DEMO_ADMIN_ADDR:-127.0.0.1:8071}

die() {
  echo "demo: $*" >&2
  exit 1
}
[ -x "$bin" ] || die "$bin is not built; run scripts/setup.sh first"
[ -r "$sheet" ] || die "cannot read the sheet $sheet"
command -v python3 >/dev/null || die "python3 is needed for the local spreadsheet server"

# The local build fetches its sheet from the origin it was configured with.
origin=$(sed -n 's/^STAGE_WALL_TEST_SHEETS_ORIGIN:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
origin=${origin:-http://127.0.0.1:18089}
port=${origin##*:}
case $origin in
  http://127.0.0.1:[0-9]* | http://localhost:[0-9]*) ;;
  *) die "the local build fetches from $origin; the demo serves its sheet on 127.0.0.1 only" ;;
esac
mkdir -p "$state"

pids=()
stop() {
  trap - INT TERM EXIT
  [ ${#pids[@]} -eq 0 ] || kill -TERM "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
trap stop EXIT

# The spreadsheet server prints its port once it listens; it re-reads the CSV on every request.
port_file=$state/sheet_server.port
rm -f "$port_file"
python3 "$repo/tests/support/fake_sheets.py" --port "$port" --csv "$sheet" >"$port_file" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$port_file" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || die "the spreadsheet server could not listen on 127.0.0.1:$port"
  sleep 0.05
done
[ -s "$port_file" ] || die "the spreadsheet server did not start"

SCHEDULE_FILENAME=$state/schedule.json STAGE_WALL_WEB_ADDR=$web STAGE_WALL_ADMIN_ADDR=$admin "$bin" &
pids+=($!)

rel() { case $1 in "$repo"/*) echo "${1#"$repo"/}" ;; *) echo "$1" ;; esac; }
cat >&2 <<EOF
demo: the sheet $(rel "$sheet") is served at http://127.0.0.1:$port
demo: the schedule is kept in $(rel "$state")/schedule.json; the first import runs one period after start
demo: try
  curl localhost:8090/ping
  curl localhost:8090/schedule
  scripts/grpc_call.py GetDays               # the gRPC API on port 8080
  open http://$web/ in a browser (the wall), or curl http://$admin/status
demo: edit $(rel "$sheet") (a name, a place, a new row): the next import shows it
demo: Ctrl-C stops the demo
EOF

# Whichever ends first ends the demo (the service exits on a server failure, such as a port in use).
status=0
wait -n "${pids[@]}" || status=$?
echo "demo: a process ended (status $status); stopping" >&2
exit "$status"

# Shared by the bench scripts (sourced): a scratch directory `$work`, background processes in
# `pids` that are stopped on exit, and wait_http URL, which waits up to 10 s for URL to answer.
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_http() {  # url
  for _ in $(seq 100); do
    curl -sf -o /dev/null "$1" && return 0
    sleep 0.1
  done
  return 1
}

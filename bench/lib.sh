# Shared by the bench scripts (sourced): a scratch directory `$work`, background processes in
# `pids` that are stopped on exit, wait_http URL, which waits up to 10 s for URL to answer, and
# kib PID FIELD (a /proc/PID/status figure such as VmRSS, in KiB) with mib KIB (rounded to MiB),
# and start_nginx, which serves $work/www as a baseline.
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

kib() { awk -v k="^$2:" '$0 ~ k {print $2}' "/proc/$1/status"; }
mib() { echo $((($1 + 512) / 1024)); }

# start_nginx WORKERS PORT [DIRECTIVE...]: nginx with WORKERS worker processes serving $work/www
# on 127.0.0.1:PORT as JSON, each DIRECTIVE added to its http block; returns once it answers URL
# path $START_NGINX_PROBE (default /). Its workers may run as another user: $work/www must be
# readable by all.
start_nginx() {
  local workers=$1 port=$2
  shift 2
  mkdir -p "$work/nginx"
  {
    echo "worker_processes $workers;"
    echo "pid $work/nginx/nginx.pid;"
    echo "error_log $work/nginx/error.log;"
    echo "daemon off;"
    echo "events { worker_connections 1024; }"
    echo "http {"
    echo "  access_log off;"
    echo "  default_type application/json;"
    echo "  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;"
    echo "  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;"
    for directive in "$@"; do echo "  $directive"; done
    echo "  server { listen 127.0.0.1:$port; root $work/www; }"
    echo "}"
  } >"$work/nginx/nginx.conf"
  nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
    2>"$work/nginx/stderr.log" &
  pids+=($!)
  wait_http "http://127.0.0.1:$port${START_NGINX_PROBE:-/}" ||
    { cat "$work/nginx/stderr.log" >&2; return 1; }
}

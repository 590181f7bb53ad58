#!/usr/bin/env bash
# Static files: requests per second for one small file, measured with wrk
# against tarvel and against nginx (one worker, and one per core) serving the
# same directory, all in one run on loopback. Prints one table.
#
#   bench/static_bench.sh [TARVEL_BINARY]   (default: builds and uses build-release/tarvel)
#   SECONDS_PER_RUN (default 10), WRK_THREADS (default 4), WRK_CONNECTIONS (default 64)
#
# Needs wrk and nginx (Debian: wrk, nginx-light). The device is a pseudo-
# terminal that nobody writes to. Server CPU is read from /proc before and
# after each run (all of nginx's workers summed) and given per 1000 requests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [[ $# -ge 1 ]]; then
  tarvel="$1"
else
  cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$root/build-release" -j4 tarvel_bin >/dev/null
  tarvel="$root/build-release/tarvel"
fi
seconds="${SECONDS_PER_RUN:-10}"
threads="${WRK_THREADS:-4}"
connections="${WRK_CONNECTIONS:-64}"
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || [[ -x "/usr/sbin/$tool" ]] ||
    { echo "missing $tool (apt-get install wrk nginx-light)" >&2; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[[ -x "$tarvel" ]] || { echo "no tarvel binary at $tarvel" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# nginx started as root runs its workers as nobody: they must be able to read.
chmod 755 "$work"
mkdir -p "$work/www"
head -c 1024 /dev/zero | tr '\0' 'a' >"$work/www/small.html"
chmod -R a+rX "$work/www"
file_url_path=/small.html

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_listening() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# CPU time (user + system) in clock ticks of the given processes.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    [[ -r /proc/$pid/stat ]] || continue
    # Fields 14 and 15 after the command name, which may hold spaces.
    local rest
    rest="$(sed 's/^.*) //' "/proc/$pid/stat")"
    set -- $rest
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}

# The device: a pseudo-terminal held open by a helper.
python3 -c '
import os, pty, sys, time
m, s = pty.openpty()
print(os.ttyname(s), flush=True)
time.sleep(1e6)
' >"$work/pty" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/pty" ]] && break; sleep 0.05; done
device="$(cat "$work/pty")"

mkfifo "$work/console"
tarvel_port="$(free_port)"
"$tarvel" "$device" -p "$tarvel_port" -r "$work/www" <"$work/console" >/dev/null &
tarvel_pid=$!
pids+=("$tarvel_pid")
exec 9>"$work/console"  # keeps its console open
wait_listening "$tarvel_port"

start_nginx() {  # name, worker_processes
  local dir="$work/$1" port
  port="$(free_port)"
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<EOF
worker_processes $2;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 65;
  keepalive_requests 1000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
EOF
  "$nginx_bin" -c "$dir/nginx.conf" -e "$dir/error.log" </dev/null >/dev/null 2>&1 &
  local pid=$!
  wait_listening "$port"
  echo "$port $pid"
}

# All processes of an nginx: its master and the workers below it.
nginx_processes() {
  echo "$1" $(pgrep -P "$1" || true)
}

tarvel_rps=""

# name, port, pids...: one wrk run; prints a table row. The first one measured
# is the reference of the ratio column.
measure() {
  local name="$1" port="$2"
  shift 2
  local url="http://127.0.0.1:$port$file_url_path"
  local size
  size="$(curl -s -o /dev/null -w '%{size_download}' "$url")"
  [[ "$size" == 1024 ]] || { echo "$name served $size bytes, not 1024" >&2; exit 1; }
  # A short warm-up, not measured.
  wrk -t"$threads" -c"$connections" -d2s "$url" >/dev/null
  local before after out
  before="$(cpu_ticks "$@")"
  out="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$url")"
  after="$(cpu_ticks "$@")"
  local rps p50 p99 requests errors
  rps="$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")"
  requests="$(awk '/requests in/ {print $1}' <<<"$out")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  errors="$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr '\n' ' ')"
  local hz cpu_ms per_k
  hz="$(getconf CLK_TCK)"
  cpu_ms=$(((after - before) * 1000 / hz))
  per_k="$(awk -v ms="$cpu_ms" -v n="$requests" 'BEGIN {printf "%.2f", ms / (n / 1000)}')"
  [[ -n "$tarvel_rps" ]] || tarvel_rps="$rps"
  local ratio
  ratio="$(awk -v a="$rps" -v b="$tarvel_rps" 'BEGIN {printf "%.2f", a / b}')"
  printf '| %s | %s | %s | %s | %s | %s | %s |%s\n' "$name" "$rps" "$ratio" "$p50" "$p99" \
    "$cpu_ms" "$per_k" "${errors:+ $errors}"
}

read -r nginx1_port nginx1_pid < <(start_nginx nginx-1 1)
pids+=("$nginx1_pid")
read -r nginxn_port nginxn_pid < <(start_nginx nginx-auto auto)
pids+=("$nginxn_pid")
cores="$(nproc)"

echo "wrk -t$threads -c$connections -d${seconds}s, GET of a 1024-byte file, $cores cores"
echo
echo "| server | requests/s | ÷ tarvel | p50 | p99 | server CPU (ms) | CPU ms per 1000 requests |"
echo "|---|---|---|---|---|---|---|"
measure "tarvel (serving thread + file pool)" "$tarvel_port" "$tarvel_pid"
measure "nginx, worker_processes 1" "$nginx1_port" $(nginx_processes "$nginx1_pid")
measure "nginx, worker_processes auto ($cores)" "$nginxn_port" $(nginx_processes "$nginxn_pid")

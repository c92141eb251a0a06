#!/usr/bin/env bash
# HTTP platform benchmark: our server against nginx in the same run, then two load scenarios.
# Usage: bench/http_bench.sh [build-dir] [seconds]   (build first: scripts/build.sh release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-10}
bin=$build/bench/http_bench_server
[ -x "$bin" ] || { echo "missing $bin: run scripts/build.sh release http_bench_server" >&2; exit 1; }
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid" 2>/dev/null)" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rps() { awk '/Requests\/sec/ {print $2}' "$1"; }
p99() { awk '$1=="99%" {print $2}' "$1"; }

start_server() {  # $1: max workers; sets addr
  mkfifo "$tmp/in.$1"
  "$bin" "$1" <"$tmp/in.$1" >"$tmp/addr.$1" &
  pids+=($!)
  exec {hold}>"$tmp/in.$1"  # keeps its stdin open
  for _ in $(seq 50); do [ -s "$tmp/addr.$1" ] && break; sleep 0.1; done
  addr=$(head -1 "$tmp/addr.$1")
}

body='{"status":"ok","version":"0.1.0"}'
port=$(free_port)
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    location / { default_type "application/json; charset=utf-8"; return 200 '$body\n'; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx.conf" &
pids+=($!)
start_server 256
ours=$addr
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done

echo "== scenario 1: trivial JSON, 64 keep-alive connections, ${secs}s each"
wrk -t2 -c64 -d"${secs}s" --latency "http://127.0.0.1:$port/" >"$tmp/nginx.txt"
wrk -t2 -c64 -d"${secs}s" --latency "http://$ours/json" >"$tmp/ours.txt"
wrk -t2 -c64 -d"${secs}s" --latency "http://$ours/json-inline" >"$tmp/inline.txt"
n=$(rps "$tmp/nginx.txt"); o=$(rps "$tmp/ours.txt"); i=$(rps "$tmp/inline.txt")
echo "nginx return 200:         $n req/s (p99 $(p99 "$tmp/nginx.txt"))"
echo "ours, worker pool route:  $o req/s (p99 $(p99 "$tmp/ours.txt"))  ratio $(awk -v a="$o" -v b="$n" 'BEGIN{printf "%.2f", a/b}')"
echo "ours, inline route:       $i req/s (p99 $(p99 "$tmp/inline.txt"))  ratio $(awk -v a="$i" -v b="$n" 'BEGIN{printf "%.2f", a/b}')"

echo "== scenario 2: 500 requests parked in 10 s handlers, cheap route measured"
wrk -t1 -c500 -d"$((secs + 12))s" --timeout 30s "http://$ours/sleep" >/dev/null 2>&1 &
pids+=($!)
sleep 2
wrk -t1 -c16 -d"${secs}s" --latency "http://$ours/json-inline" >"$tmp/parked.txt"
echo "inline cheap route:       p99 $(p99 "$tmp/parked.txt"), $(rps "$tmp/parked.txt") req/s"
start_server 1024
big=$addr
wrk -t1 -c500 -d"$((secs + 12))s" --timeout 30s "http://$big/sleep" >/dev/null 2>&1 &
pids+=($!)
sleep 2
wrk -t1 -c16 -d"${secs}s" --latency "http://$big/json" >"$tmp/parked-pool.txt"
echo "worker-pool cheap route (cap 1024): p99 $(p99 "$tmp/parked-pool.txt"), $(rps "$tmp/parked-pool.txt") req/s"

echo "== scenario 3: 500 slowloris connections, cheap route measured"
python3 bench/slowloris.py 127.0.0.1 "${ours##*:}" 500 "$((secs + 4))" &
pids+=($!)
sleep 2
wrk -t1 -c16 -d"${secs}s" --latency "http://$ours/json-inline" >"$tmp/slow.txt"
echo "inline cheap route:       p99 $(p99 "$tmp/slow.txt"), $(rps "$tmp/slow.txt") req/s"
wait "${pids[-1]}" || true

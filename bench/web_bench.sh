#!/usr/bin/env bash
# Web-interface server benchmark. 1: a 150 KB hashed asset served by our server against nginx
# serving the same file with the same headers, in the same run. 2: login requests per second
# and the server's peak memory above idle under 50 parallel logins (real Argon2id parameters).
# Usage: bench/web_bench.sh [build-dir] [seconds] [rounds]
#   (build first: scripts/build.sh release web_bench_server)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-10}
rounds=${3:-3}
bin=$build/bench/web_bench_server
[ -x "$bin" ] || { echo "missing $bin: run scripts/build.sh release web_bench_server" >&2; exit 1; }
tmp=$(mktemp -d)
chmod 755 "$tmp"  # nginx workers drop to an unprivileged user and must read the asset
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
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
kib() { awk -v k="$2" '$1==k":" {print $2}' "/proc/$1/status"; }

# The asset: 150 KB of script-like text, named by its content hash like a web build's output.
mkdir -p "$tmp/www/assets"
head -c 115200 /dev/urandom | base64 -w 100 | head -c 153600 >"$tmp/asset.js"
hash=$(sha256sum "$tmp/asset.js" | cut -c1-8)
asset=index-$hash.js
cp "$tmp/asset.js" "$tmp/www/assets/$asset"
password="bench password $hash"

start_server() {  # $1: name; sets addr and spid
  mkfifo "$tmp/in.$1"
  "$bin" "$tmp/www/assets/$asset" "$password" <"$tmp/in.$1" >"$tmp/addr.$1" &
  spid=$!
  pids+=($spid)
  exec {hold}>"$tmp/in.$1"  # keeps its stdin open
  for _ in $(seq 100); do [ -s "$tmp/addr.$1" ] && break; sleep 0.1; done
  addr=$(cut -d' ' -f1 "$tmp/addr.$1")
}

csp="default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"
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
  sendfile on;
  tcp_nopush on;
  types { text/javascript js; }
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $tmp/www;
    location /assets/ {
      add_header Cache-Control "public, max-age=31536000, immutable";
      add_header X-Content-Type-Options nosniff;
      add_header X-Frame-Options DENY;
      add_header Referrer-Policy no-referrer;
      add_header Cross-Origin-Opener-Policy same-origin;
      add_header Content-Security-Policy "$csp";
    }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx.conf" &
pids+=($!)
start_server static
ours=$addr
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/assets/$asset" && break; sleep 0.1; done
cmp -s <(curl -s "http://$ours/assets/$asset") "$tmp/asset.js" || { echo "our server does not serve the asset" >&2; exit 1; }
cmp -s <(curl -s "http://127.0.0.1:$port/assets/$asset") "$tmp/asset.js" || { echo "nginx does not serve the asset" >&2; exit 1; }

echo "== static: $(wc -c <"$tmp/asset.js") byte hashed asset, 64 keep-alive connections, ${rounds} alternating rounds of ${secs}s"
: >"$tmp/ratios"
for r in $(seq "$rounds"); do
  wrk -t2 -c64 -d"${secs}s" --latency "http://127.0.0.1:$port/assets/$asset" >"$tmp/nginx.txt"
  wrk -t2 -c64 -d"${secs}s" --latency "http://$ours/assets/$asset" >"$tmp/ours.txt"
  n=$(rps "$tmp/nginx.txt"); o=$(rps "$tmp/ours.txt")
  ratio=$(awk -v a="$o" -v b="$n" 'BEGIN{printf "%.2f", a/b}')
  echo "$ratio" >>"$tmp/ratios"
  echo "round $r: nginx $n req/s (p99 $(p99 "$tmp/nginx.txt")); ours $o req/s (p99 $(p99 "$tmp/ours.txt")) ratio $ratio"
done
echo "median ratio ours/nginx: $(median <"$tmp/ratios")"

echo "== login: 50 parallel connections posting the right password for ${secs}s"
start_server login
sleep 0.5
idle=$(kib "$spid" VmRSS)
cat >"$tmp/login.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"password":"$password"}'
wrk.headers["Content-Type"] = "application/json"
LUA
wrk -t2 -c50 -d"${secs}s" --timeout 30s --latency -s "$tmp/login.lua" "http://$addr/api/auth/login" >"$tmp/login.txt"
peak=$(kib "$spid" VmHWM)
grep -E "Non-2xx|Socket errors" "$tmp/login.txt" || true  # wrk prints these only when some occurred
echo "logins: $(rps "$tmp/login.txt") req/s (p99 $(p99 "$tmp/login.txt"))"
echo "memory: idle VmRSS ${idle} KiB, peak VmHWM ${peak} KiB, peak above idle $(( (peak - idle) / 1024 )) MiB (goal <= 80 MiB)"

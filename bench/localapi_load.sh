#!/usr/bin/env bash
# The REST submission path under load with the gateway, the cloud simulator and the load
# generator each in its own process (figures: docs/benchmarks.md, "Local API").
#   rate: the simulator answering at once, reached directly (without its fault relay); 1, 16 and
#         64 keep-alive clients post /api/sms/send; each rate against the one-thread store-only
#         rate measured right before it; p50/p99, WAL syncs and gateway CPU per accepted message.
#   hang: a second simulator whose relay never answers a send; CLIENTS clients post at once
#         while GET /api/sms/{id} is probed; 202 queued_local answers, gateway threads, lookup p99.
# The gateway under test, chosen by the environment:
#   (default)            build/bench/localapi_server: store, queue and local API assembled as the
#                        real binary does; it also reports its WAL syncs on a second port.
#   GATEWAY_BIN=PATH     spawns "PATH run" with a fresh data directory, configured through
#                        VANTREL_* variables to use the simulator (the real vantrel-bridge).
#   GATEWAY_URL=URL      a gateway already running; GATEWAY_TOKEN is its local token and
#                        GATEWAY_PID its process (for CPU and threads). Its cloud is the caller's
#                        business: point it at a simulator without fault relay for "rate", at a
#                        simulator run with --fault=hang --fault-route=send for "hang".
# Without the sync counter of localapi_server the syncs column shows "-".
# Usage: bench/localapi_load.sh [build-dir] [seconds per rate step] [hang seconds] [hang clients]
#        [modes, default "rate hang"]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-5}
hang_secs=${3:-25}
hang_clients=${4:-1000}
modes=${5:-rate hang}
# A thousand clients and as many gateway connections need descriptors (children inherit this).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# start_sim NAME ARGS...: runs a simulator; sets sim_api and sim_direct (its API without relay).
start_sim() {
  local name=$1
  shift
  "$build/tools/cloudsim/cloudsim" "$@" >"$tmp/$name.out" &
  pids+=($!)
  for _ in $(seq 100); do grep -q "admin on" "$tmp/$name.out" 2>/dev/null && break; sleep 0.1; done
  sim_api=$(awk '/listening on/ {print $4}' "$tmp/$name.out")
  sim_direct=$(awk '/admin on/ {print $4}' "$tmp/$name.out")
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_gateway NAME CLOUD_URL: sets gw_pid, gw_addr, gw_token, gw_stats.
start_gateway() {
  local name=$1 cloud=$2
  if [ -n "${GATEWAY_URL:-}" ]; then
    gw_addr=${GATEWAY_URL#http://}
    gw_addr=${gw_addr%%/*}
    gw_token=${GATEWAY_TOKEN:?GATEWAY_TOKEN is needed with GATEWAY_URL}
    gw_pid=${GATEWAY_PID:?GATEWAY_PID is needed with GATEWAY_URL}
    gw_stats=-
    gw_owned=
    return
  fi
  gw_owned=1
  if [ -n "${GATEWAY_BIN:-}" ]; then
    local port ui
    port=$(free_port)
    ui=$(free_port)
    # python, not tr | head: under pipefail tr's SIGPIPE would end the script.
    gw_token="nas_$(python3 -c 'import secrets, string; print("".join(secrets.choice(string.ascii_lowercase + string.digits) for _ in range(32)))')"
    mkdir -p "$tmp/$name-data"
    VANTREL_DATA_DIR="$tmp/$name-data" VANTREL_UI_HOST=127.0.0.1 VANTREL_UI_PORT="$ui" \
      VANTREL_REST_PORT="$port" VANTREL_REST_ENABLED=true VANTREL_SECURITY=token \
      VANTREL_LOCAL_TOKEN="$gw_token" VANTREL_CLOUD_URL="$cloud" VANTREL_API_KEY=sim-key \
      "$GATEWAY_BIN" run >"$tmp/$name.log" 2>&1 &
    gw_pid=$!
    pids+=("$gw_pid")
    gw_addr="127.0.0.1:$port"
    gw_stats=-
    for _ in $(seq 300); do
      curl -fs -o /dev/null "http://$gw_addr/api/health" && return
      sleep 0.1
    done
    echo "gateway did not answer on $gw_addr; its log:" >&2
    cat "$tmp/$name.log" >&2
    exit 1
  fi
  # localapi_server serves until its standard input (a FIFO held open here) closes.
  mkfifo "$tmp/$name.in"
  "$build/bench/localapi_server" "$tmp/$name-db" "$cloud" <"$tmp/$name.in" >"$tmp/$name.addr" \
    2>"$tmp/$name.log" &
  gw_pid=$!
  pids+=("$gw_pid")
  exec {gw_hold}>"$tmp/$name.in"
  for _ in $(seq 100); do [ -s "$tmp/$name.addr" ] && break; sleep 0.1; done
  read -r gw_addr gw_token gw_stats _ <"$tmp/$name.addr"
}

stop_gateway() {
  [ -z "$gw_owned" ] && return
  if [ -n "${GATEWAY_BIN:-}" ]; then
    kill -TERM "$gw_pid" 2>/dev/null || true
  else
    exec {gw_hold}>&-
  fi
  wait "$gw_pid" || true
}

for mode in $modes; do
  case $mode in
    rate)
      sim_direct="the gateway's own"
      [ -z "${GATEWAY_URL:-}" ] && start_sim rate
      start_gateway rate "$sim_direct"
      echo "rate: ${secs} s per step, gateway pid $gw_pid at $gw_addr, cloud $sim_direct (no relay)"
      "$build/bench/localapi_load" rate "$gw_addr" "$gw_token" "$gw_pid" "$gw_stats" "$secs" "$tmp/baseline"
      stop_gateway
      ;;
    hang)
      sim_api="the gateway's own"
      [ -z "${GATEWAY_URL:-}" ] && start_sim hang --fault=hang --fault-route=send
      start_gateway hang "$sim_api"
      echo "hang: gateway pid $gw_pid at $gw_addr, cloud $sim_api (every send hangs)"
      "$build/bench/localapi_load" hang "$gw_addr" "$gw_token" "$gw_pid" "$hang_clients" "$hang_secs"
      stop_gateway
      ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
  esac
done

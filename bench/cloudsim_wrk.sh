#!/usr/bin/env bash
# Measures the cloud simulator's request rate with wrk, against the project's HTTP server
# answering a trivial route without the relay (the admin ping route) as the baseline.
# The routes take turns for several rounds and each figure is the median of its rounds, since
# the shared machine's load drifts. Usage: bench/cloudsim_wrk.sh [build-dir] [seconds] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-3}
rounds=${3:-5}
conns=16
out=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$out"' EXIT

"$build/tools/cloudsim/cloudsim" --dispatched-ms=50 --sent-ms=100 --final-ms=200 >"$out/addr" &
pid=$!
for _ in $(seq 50); do
  grep -q "admin on" "$out/addr" 2>/dev/null && break
  sleep 0.1
done
api=$(awk '/listening on/ {print $4}' "$out/addr")
admin=$(awk '/admin on/ {print $4}' "$out/addr")

run() {  # name, url, extra wrk args...
  local name=$1 url=$2
  shift 2
  local rate
  rate=$(wrk -t1 -c"$conns" -d"${secs}s" "$@" "$url" | awk '/Requests\/sec/ {print $2}')
  printf '%s %s\n' "$name" "$rate"
}

for _ in $(seq "$rounds"); do
  run baseline "$admin/_sim/ping"
  run account_direct "$admin/api/account" -H "Authorization: Bearer sim-key"
  run account "$api/api/account" -H "Authorization: Bearer sim-key"
  run send "$api/api/sms/send" -s bench/cloudsim_send.lua
  run list "$api/api/sms?limit=100" -H "Authorization: Bearer sim-key"
done >"$out/rates"

median() {  # of the rates of one route
  awk -v n="$1" '$1 == n {print $2}' "$out/rates" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
}
base=$(median baseline)
echo "| route | requests/s (median of $rounds) | ratio to baseline |"
echo "| --- | --- | --- |"
for name in baseline account_direct account send list; do
  rate=$(median "$name")
  printf '| %s | %.0f | %.2f |\n' "$name" "$rate" "$(echo "$rate / $base" | bc -l)"
done

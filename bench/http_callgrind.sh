#!/usr/bin/env bash
# Load-independent cost of one HTTP request: runs build/bench/http_bench_server under callgrind
# twice (N1 and N2 keep-alive requests over 8 connections) and prints the difference divided by
# N2-N1: user-space instructions, malloc calls and worker hand-offs per request. Start-up and
# shutdown cancel out. Usage: bench/http_callgrind.sh [server-binary] [path] [n1] [n2]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bench/http_bench_server}
path=${2:-/json}
n1=${3:-2000}
n2=${4:-6000}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

run() {  # $1: requests; $2: output file
  mkfifo "$tmp/in"
  valgrind --tool=callgrind --callgrind-out-file="$2" "$bin" 256 <"$tmp/in" >"$tmp/addr" 2>/dev/null &
  local pid=$!
  exec {hold}>"$tmp/in"
  for _ in $(seq 300); do [ -s "$tmp/addr" ] && break; sleep 0.1; done
  python3 bench/http_fixed_load.py "$(head -1 "$tmp/addr")" "$path" 8 $(($1 / 8))
  exec {hold}>&-
  wait "$pid"
  rm -f "$tmp/in" "$tmp/addr"
}

# Total instructions, and calls into the named functions, of one callgrind output.
count() {
  python3 - "$1" <<'PY'
import re, sys
ids, calls, cur = {}, {"malloc": 0, "vantrel::net::WorkerPool::Submit": 0}, None
total = 0
for line in open(sys.argv[1], errors="replace"):
    if line.startswith("summary:") or line.startswith("totals:"):
        total = int(line.split()[1])
    m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?", line)
    if m:
        kind, i, name = m.groups()
        if name:
            ids[i] = re.sub(r"\(.*", "", name.strip())
        if kind == "cfn":
            cur = ids.get(i)
        continue
    if line.startswith("calls=") and cur in calls:
        calls[cur] += int(line.split()[0][6:])
print(total, calls["malloc"], calls["vantrel::net::WorkerPool::Submit"])
PY
}

run "$n1" "$tmp/a.out"
run "$n2" "$tmp/b.out"
read -r ir1 m1 s1 < <(count "$tmp/a.out")
read -r ir2 m2 s2 < <(count "$tmp/b.out")
d=$((n2 - n1))
awk -v i="$((ir2 - ir1))" -v m="$((m2 - m1))" -v s="$((s2 - s1))" -v d="$d" -v p="$path" \
  'BEGIN { printf "%s: %.0f instructions, %.1f mallocs, %.2f worker hand-offs per request\n", p, i / d, m / d, s / d }'

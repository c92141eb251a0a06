#!/usr/bin/env bash
# Load-independent cost of one accepted message on the REST path (or, with mode smtp, of one
# small mail on the SMTP input, pipelined as bench/smtp_load sends it): runs
# build/bench/localapi_server (durable store, queue, local API, SMTP) against the cloud simulator
# in its own process (direct address, no fault relay), sends N1 and then N2 messages over C
# connections, and prints the difference divided by N2-N1, so start-up and shutdown cancel out:
#   callgrind: user-space instructions, malloc calls, worker-pool hand-offs, fsync/fdatasync calls
#   strace -f -c: system calls, of them futex and fsync/fdatasync
#   perf stat: context switches (this one depends on timing, the others hardly)
# Usage: bench/localapi_counts.sh [build-dir] [n1] [n2] [connections] [rest|smtp]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
n1=${2:-400}
n2=${3:-1200}
conns=${4:-8}
mode=${5:-rest}
tmp=$(mktemp -d)
sim_pid=
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

"$build/tools/cloudsim/cloudsim" >"$tmp/sim" &
sim_pid=$!
for _ in $(seq 100); do grep -q "admin on" "$tmp/sim" 2>/dev/null && break; sleep 0.1; done
cloud=$(awk '/admin on/ {print $4}' "$tmp/sim")

# run N OUT TOOL...: serves under TOOL, posts N messages, stops the server.
run() {
  local n=$1 out=$2
  shift 2
  rm -rf "$tmp/db" "$tmp/in" "$tmp/addr"
  mkfifo "$tmp/in"
  "$@" "$build/bench/localapi_server" "$tmp/db" "$cloud" <"$tmp/in" >"$tmp/addr" 2>"$out.log" &
  pid=$!
  exec {hold}>"$tmp/in"
  for _ in $(seq 600); do [ -s "$tmp/addr" ] && break; sleep 0.1; done
  read -r addr token _ smtp_addr <"$tmp/addr"
  if [ "$mode" = smtp ]; then
    python3 bench/send_fixed_load.py smtp "$smtp_addr" "$conns" $((n / conns))
  else
    python3 bench/send_fixed_load.py rest "$addr" "$token" "$conns" $((n / conns))
  fi
  exec {hold}>&-
  wait "$pid"
  pid=
}

callgrind_counts() {
  python3 - "$1" <<'PY'
import re, sys
want = {"malloc": 0, "vantrel::net::WorkerPool::Submit": 0, "fsync": 0, "fdatasync": 0}
ids, cur, total = {}, None, 0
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
    if line.startswith("calls=") and cur in want:
        want[cur] += int(line.split()[0][6:])
print(total, want["malloc"], want["vantrel::net::WorkerPool::Submit"], want["fsync"] + want["fdatasync"])
PY
}

strace_counts() {  # total calls, futex calls, fsync+fdatasync calls
  awk '$NF == "total" {t = $(NF-2)} $NF == "futex" {f = $4} $NF == "fsync" || $NF == "fdatasync" {s += $4}
       END {print t + 0, f + 0, s + 0}' "$1"
}

perf_counts() {  # context switches
  awk -F, '$3 == "context-switches" {print $1}' "$1"
}

d=$((n2 - n1))
for n in "$n1" "$n2"; do
  run "$n" "$tmp/cg$n" valgrind --tool=callgrind --callgrind-out-file="$tmp/cg$n"
  run "$n" "$tmp/st$n" strace -f -c -o "$tmp/st$n"
  run "$n" "$tmp/pf$n" perf stat -x, -e context-switches -o "$tmp/pf$n"
done
read -r ir1 m1 s1 f1 < <(callgrind_counts "$tmp/cg$n1")
read -r ir2 m2 s2 f2 < <(callgrind_counts "$tmp/cg$n2")
read -r sc1 fx1 sy1 < <(strace_counts "$tmp/st$n1")
read -r sc2 fx2 sy2 < <(strace_counts "$tmp/st$n2")
cs1=$(perf_counts "$tmp/pf$n1")
cs2=$(perf_counts "$tmp/pf$n2")
awk -v d="$d" -v ir=$((ir2 - ir1)) -v m=$((m2 - m1)) -v s=$((s2 - s1)) -v f=$((f2 - f1)) \
  -v sc=$((sc2 - sc1)) -v fx=$((fx2 - fx1)) -v sy=$((sy2 - sy1)) -v cs=$((cs2 - cs1)) -v c="$conns" -v mode="$mode" 'BEGIN {
  printf "per accepted %s message (%d connections, %d messages):\n", mode, c, d
  printf "  callgrind: %.0f instructions, %.1f mallocs, %.2f worker hand-offs, %.3f fsync calls\n", ir / d, m / d, s / d, f / d
  printf "  strace:    %.1f system calls, %.1f futex, %.3f fsync/fdatasync\n", sc / d, fx / d, sy / d
  printf "  perf:      %.1f context switches\n", cs / d
}'

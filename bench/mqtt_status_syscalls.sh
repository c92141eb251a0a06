#!/usr/bin/env bash
# System calls per status change while MQTT publishes them, per thread: runs build/bench/mqtt_load
# for one round of `messages` messages (three changes each), attaches strace -f once the request
# rates are done, and splits the trace at the round's two pauses (without the client, then with
# it). Paho's threads name themselves; the status publisher is the busiest unnamed thread that
# only waits on futexes; mosquitto_sub and the bench's reader of its output are the observer's.
# strace slows every system call, so futex counts depend on timing more than the others.
# Usage: bench/mqtt_status_syscalls.sh [build-dir] [messages]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
messages=${2:-1000}
tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
"$build/bench/mqtt_load" 0.3 "$messages" 1 >"$tmp/out" 2>&1 &
pid=$!
until grep -q "MQTT / best REST" "$tmp/out" 2>/dev/null; do
  kill -0 "$pid" 2>/dev/null || { cat "$tmp/out"; exit 1; }
  sleep 0.05
done
strace -f -qq -o "$tmp/trace" -p "$pid" 2>/dev/null &
spid=$!
wait "$pid" || true
pid=
sleep 0.5
kill "$spid" 2>/dev/null || true
wait "$spid" 2>/dev/null || true
python3 - "$tmp/trace" "$messages" <<'PY'
import collections, re, sys
lines = open(sys.argv[1]).read().splitlines()
writes = 3 * int(sys.argv[2])
names, pauses = {}, []
for i, l in enumerate(lines):
    m = re.match(r'(\d+) +prctl\(PR_SET_NAME, "(\w+)"', l)
    if m:
        names[m.group(1)] = m.group(2)
    if 'clock_nanosleep' in l and 'tv_nsec=500000000' in l:
        pauses.append(i)
if len(pauses) < 2:
    sys.exit('round pauses not found in the trace')
# The first span also holds the setting up of the second round's messages.
for label, (a, b) in (('without MQTT', (pauses[0], pauses[1])), ('with MQTT', (pauses[1], len(lines)))):
    per = collections.defaultdict(collections.Counter)
    for l in lines[a:b]:
        m = re.match(r'(\d+) +(\w+)\(', l)
        if m:
            per[m.group(1)][m.group(2)] += 1
    total = sum(sum(c.values()) for c in per.values())
    print(f'== {label}: {total / writes:.2f} system calls per change, by thread:')
    for tid, c in sorted(per.items(), key=lambda x: -sum(x[1].values()))[:8]:
        top = ', '.join(f'{s} {n / writes:.2f}' for s, n in c.most_common(4))
        print(f'  {tid:>7} {names.get(tid, ""):<15} {sum(c.values()) / writes:6.2f}  {top}')
PY

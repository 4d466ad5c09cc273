#!/usr/bin/env bash
# What a flood of garbage datagrams costs: 20,000 datagrams at 2,000 a second to the running
# simulator (loopback), from two alternating senders (every datagram a peer change), one in a
# hundred of the largest size UDP allows. Prints the growth of the log file and the program's
# CPU during the flood and in the quiet seconds before it.
# Run under `flock /tmp/zeb-ports.lock` (the monitor binds port 7777).
# Usage: bench/log_flood.sh [simulator] [structure.hjson]
set -euo pipefail
exe=$(realpath "${1:-build/release/simulator}")
plant=$(realpath "${2:-examples/demo/structure.hjson}")
log=/zebctl/log/simulator.log
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.bind(("::", 0)); print(s.getsockname()[1])')
"$exe" --structure-hjson "$plant" --port "$port" 2>/dev/null &
pid=$!
sleep 2  # start-up
tick=$(getconf CLK_TCK)
cpu_ticks() { read -r -a s < "/proc/$pid/stat"; echo $(( s[13] + s[14] )); }
q0=$(cpu_ticks); sleep 5; q1=$(cpu_ticks)
size0=$(stat -c %s "$log"); lines0=$(wc -l < "$log")
t0=$(date +%s.%N); c0=$(cpu_ticks)
python3 - "$port" <<'PY'
import os, socket, sys, time
port = int(sys.argv[1])
senders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
small, big = os.urandom(152), os.urandom(65507)
start = time.monotonic()
for i in range(20000):
    if i % 20 == 0:  # bursts of 20 every 10 ms: 2,000 a second even with coarse sleeps
        due = start + i / 2000.0
        time.sleep(max(0.0, due - time.monotonic()))
    senders[i % 2].sendto(big if i % 100 == 0 else small, ("127.0.0.1", port))
PY
c1=$(cpu_ticks); t1=$(date +%s.%N)
sleep 1.5  # the summaries of the last second
size1=$(stat -c %s "$log"); lines1=$(wc -l < "$log")
touch quit
wait "$pid" || true
awk -v q="$(( q1 - q0 ))" -v c="$(( c1 - c0 ))" -v tk="$tick" -v t0="$t0" -v t1="$t1" \
    -v b="$(( size1 - size0 ))" -v l="$(( lines1 - lines0 ))" 'BEGIN {
  printf "log_flood: quiet CPU %.1f %%, flood CPU %.1f %% over %.1f s, log +%.1f KB in %d lines\n",
         100 * q / tk / 5, 100 * c / tk / (t1 - t0), t1 - t0, b / 1024, l }'

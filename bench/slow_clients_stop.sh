#!/usr/bin/env bash
# How long the simulator takes to exit on SIGTERM while 200 monitor clients hold connections
# open by sending one header line every 3 seconds and never finishing their request.
# Run under `flock /tmp/zeb-ports.lock` (the monitor binds port 7777).
# Usage: bench/slow_clients_stop.sh [simulator] [structure.hjson] [clients]
set -euo pipefail
exe=$(realpath "${1:-build/release/simulator}")
plant=$(realpath "${2:-examples/demo/structure.hjson}")
clients=${3:-200}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.bind(("::", 0)); print(s.getsockname()[1])')
"$exe" --structure-hjson "$plant" --port "$port" 2>/dev/null &
pid=$!
sleep 2  # start-up
python3 - "$pid" "$clients" <<'PY'
import os, signal, socket, sys, time
pid, n = int(sys.argv[1]), int(sys.argv[2])
conns = []
for _ in range(n):
    c = socket.create_connection(("127.0.0.1", 7777))
    c.sendall(b"GET /simulator HTTP/1.1\r\n")
    conns.append(c)
time.sleep(1)
os.kill(pid, signal.SIGTERM)
t0 = time.monotonic()
last = 0.0
while True:
    try:  # the program is the shell's child: it has ended once it is gone or a zombie
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                break
    except FileNotFoundError:
        break
    if time.monotonic() - last >= 3:
        last = time.monotonic()
        for c in conns:
            try:
                c.send(b"X-Slow: 1\r\n")
            except OSError:
                pass
    if time.monotonic() - t0 > 120:
        print("slow_clients_stop: still running after 120 s, killing it")
        os.kill(pid, signal.SIGKILL)
        break
    time.sleep(0.01)
print(f"slow_clients_stop: exit took {time.monotonic() - t0:.2f} s with {n} slow clients")
PY
wait "$pid" 2>/dev/null || true

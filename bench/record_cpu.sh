#!/usr/bin/env bash
# What recording costs and makes on the demo plant with the demo controller running batches
# (one exchange every 10 ms): the simulator's CPU over a while without and with --record, and
# the size of the .jsonl.xz recording, extrapolated to one hour.
# Usage: bench/record_cpu.sh [build folder] [seconds] [keep]   (build/release, 60)
# With `keep`, the recording is copied there (bench/record_diff.py reads it).
# Binds the monitor's port 7777: run it under flock /tmp/zeb-ports.lock.
set -euo pipefail
build=$(realpath "${1:-build/release}")
secs=${2:-60}
keep=${3:-}
here=$(dirname "$(realpath "$0")")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$here/../examples/demo/structure.hjson" "$here/../examples/demo/recipe.hjson" "$dir/"
tick=$(getconf CLK_TCK)

# Runs the simulator (extra arguments appended) with the controller; prints its CPU in %.
measure() {
  local work="$dir/run$1"; shift
  mkdir -p "$work"
  local port=$(( 20000 + RANDOM % 20000 ))
  (cd "$work" && exec "$build/simulator" --structure-hjson ../structure.hjson --port "$port" "$@" \
     2>/dev/null) &
  local sim=$!
  sleep 2
  (cd "$dir" && exec "$build/demo-controller" --port "$port" --batches 0 >/dev/null 2>&1) &
  local ctl=$!
  sleep 2
  local a b
  read -r -a a < "/proc/$sim/stat"
  sleep "$secs"
  read -r -a b < "/proc/$sim/stat"
  kill -INT "$ctl"; wait "$ctl" || true
  touch "$work/quit"; wait "$sim" || true
  awk -v u="$(( (b[13] + b[14]) - (a[13] + a[14]) ))" -v t="$tick" -v s="$secs" \
    'BEGIN { printf "%.2f", 100 * u / t / s }'
}

plain=$(measure 1)
recorded=$(measure 2 --record "$dir/run.jsonl.xz")
bytes=$(stat -c %s "$dir/run.jsonl.xz")
[ -n "$keep" ] && cp "$dir/run.jsonl.xz" "$keep"
# The recording spans the whole run: start-up, the measured time and the wind-down.
span=$("$build/plant-record" info "$dir/run.jsonl.xz" | awk '/^span:/ { gsub(/[()]/, "", $3); print $3 }')
added=$(awk -v p="$plain" -v r="$recorded" 'BEGIN { printf "%.1f", (p > 0) ? 100 * (r - p) / p : 0 }')
per_hour=$(awk -v b="$bytes" -v s="$span" 'BEGIN { printf "%.2f", b / s * 3600 / 1e6 }')
echo "record_cpu: simulator ${plain} % without, ${recorded} % with recording (+${added} %)"
echo "record_cpu: ${bytes} bytes over ${span} s of batches -> ${per_hour} MB per hour"
printf 'FIGURE\tdemo plant + controller at 100 Hz: CPU added by --record\t%s %%\t< 10 %%\n' "$added"
printf 'FIGURE\tdemo batches recorded as .jsonl.xz, per hour (from %s s)\t%s MB\t<= 20 MB\n' "$span" "$per_hour"

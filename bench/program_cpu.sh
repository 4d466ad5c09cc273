#!/usr/bin/env bash
# CPU of the whole simulator program on a plant over a while, with no controller connected.
# Usage: bench/program_cpu.sh [simulator] [structure.hjson] [seconds]
set -euo pipefail
exe=$(realpath "${1:-build/release/simulator}")
plant=$(realpath "${2:-examples/demo/structure.hjson}")
secs=${3:-10}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
"$exe" --structure-hjson "$plant" --port 0 2>/dev/null &
pid=$!
sleep 2  # start-up
tick=$(getconf CLK_TCK)
read -r -a a < "/proc/$pid/stat"
sleep "$secs"
read -r -a b < "/proc/$pid/stat"
touch quit
wait "$pid" || true
used=$(( (b[13] + b[14]) - (a[13] + a[14]) ))
cpu=$(awk -v u="$used" -v t="$tick" -v s="$secs" 'BEGIN { printf "%.2f", 100 * u / t / s }')
echo "program_cpu: $cpu % of one core over ${secs} s"
printf 'FIGURE\tprogram CPU on the demo plant, no controller\t%s %%\t< 2 %%\n' "$cpu"

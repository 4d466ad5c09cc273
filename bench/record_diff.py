#!/usr/bin/env python3
"""Time and peak memory of `plant-record diff` on two long recordings.

Builds recordings of a given length by repeating the records of a real recording (one made
with `simulator --record`) back to back, shifting their times; the second copy has one analog
change moved so that diff has something to find. Runs diff on a 10-minute and a 1-hour pair:
diff holds each name's changes as compact series (a float time and a double value per change),
so its peak memory grows with the number of changes, far below the goal.

Usage: bench/record_diff.py RECORDING.jsonl[.xz] [plant-record]
"""
import json
import lzma
import os
import resource
import subprocess
import sys
import tempfile
import time


def records(fn):
    opener = lzma.open if fn.endswith(".xz") else open
    with opener(fn, "rt", encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line:
                yield json.loads(line)


def build(src, dst, seconds, perturb):
    recs = list(records(src))
    start = recs[0]
    body = [r for r in recs[1:] if r.get("kind") in ("signals", "values", "event")]
    span = body[-1]["t"] - start["t"] + 1.0
    t0 = start["t"]
    with lzma.open(dst, "wt", encoding="utf-8", preset=3) as out:
        out.write(json.dumps(start) + "\n")
        offset, n, moved = 0.0, 0, False
        while offset < seconds:
            for r in body:
                r2 = dict(r)
                r2["t"] = r["t"] + offset
                if r2["t"] - t0 > seconds:
                    break
                if perturb and not moved and n >= 100 and r.get("kind") == "values":
                    r2["t"] += 3.0
                    moved = True
                out.write(json.dumps(r2) + "\n")
                n += 1
            offset += span
        out.write(json.dumps({"t": t0 + seconds, "kind": "end", "reason": "end",
                              "records": n + 2, "dropped": 0}) + "\n")


def run_diff(exe, a, b):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.monotonic()
    p = subprocess.run([exe, "diff", a, b], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.monotonic() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return p.returncode, elapsed, after.ru_maxrss, after.ru_utime - before.ru_utime


def main():
    src = sys.argv[1]
    exe = sys.argv[2] if len(sys.argv) > 2 else "build/release/plant-record"
    with tempfile.TemporaryDirectory() as d:
        results = {}
        for label, secs in (("10 min", 600), ("1 h", 3600)):
            a, b = os.path.join(d, "a.jsonl.xz"), os.path.join(d, "b.jsonl.xz")
            build(src, a, secs, False)
            build(src, b, secs, True)
            size = os.path.getsize(a)
            status, elapsed, rss, cpu = run_diff(exe, a, b)
            results[label] = (elapsed, rss)
            print(f"record_diff: {label}: {size / 1e6:.2f} MB each, diff status {status}, "
                  f"{elapsed:.2f} s ({cpu:.2f} s CPU), peak {rss / 1024:.1f} MB")
    print(f"FIGURE\tplant-record diff of two 1-hour recordings\t{results['1 h'][0]:.2f} s\t< 5 s")
    print(f"FIGURE\tplant-record diff peak memory, 10 min / 1 h\t"
          f"{results['10 min'][1] / 1024:.1f} / {results['1 h'][1] / 1024:.1f} MB\t< 100 MB")


if __name__ == "__main__":
    main()

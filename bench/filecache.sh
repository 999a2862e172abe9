#!/bin/sh
# Builds the file-cache microbenchmark (-O2, no sanitizers) and runs
# it; prints the figures (medians of REPS repetitions) and the ratio of the
# windowed read of a 10 MB file to plain read(2) of the same file (below 1
# means the cache is faster).
set -eu
HERE=$(cd "$(dirname "$0")/.." && pwd)
. "$HERE/bench/quiet_install.sh"
cd "$HERE"
[ -f /usr/include/benchmark/benchmark.h ] || quiet_install libbenchmark-dev

FILECACHE_BENCH=$(bench_program filecache_bench -DVELMOR_BENCH=ON)
REPS=$(sized REPS 5 1)
MIN_TIME=$(sized MIN_TIME 0.5 0.01)
out=$(mktemp /tmp/velmor-filecache-bench.XXXXXX)
trap 'rm -f "$out"' EXIT
"$FILECACHE_BENCH" --benchmark_repetitions="$REPS" --benchmark_min_time="$MIN_TIME" \
  --benchmark_report_aggregates_only=true --benchmark_out="$out" --benchmark_out_format=json
python3 - "$out" <<'PY'
import json, sys
found = json.load(open(sys.argv[1]))["benchmarks"]
# One repetition reports no aggregates: its one run is the median.
runs = {b["run_name"]: b for b in found if b.get("aggregate_name", "median") == "median"}
def ns(name, clock="real_time"):
    b = runs[name]
    return b[clock] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
size = 10 * 1024 * 1024
for clock in ("real_time", "cpu_time"):
    hit, windows, plain = ns("CacheHit", clock), ns("WindowedRead", clock), ns("PlainRead", clock)
    print(f"{clock} (medians):")
    print(f"  cache hit (open+close): {hit:.0f} ns")
    print(f"  10 MB through windows:  {windows / 1e3:.0f} us ({size / windows * 1e9 / 2**30:.2f} GiB/s)")
    print(f"  10 MB through read(2):  {plain / 1e3:.0f} us ({size / plain * 1e9 / 2**30:.2f} GiB/s)")
    print(f"  ratio windows/read: {windows / plain:.2f}")
print(f"ratios filecache: time_windows/read={ns('WindowedRead') / ns('PlainRead'):.4g}")
PY

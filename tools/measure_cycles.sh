#!/usr/bin/env bash
# Measures how steady a run's cycles per remainder test are against the
# screens': six 5 s screens, then six short guided runs of a test build of
# the benchmark (the first 32 numbers of the real range,
# build/tests/factorize_range_first32, a team of 2) on a free machine, and
# six beside a busy loop pinned to CPU 0. Prints each figure with the
# interval its clock gives it, and each run's cycles over the screens'
# median. The records go to DIR (default measure-cycles/).
#
#     tools/measure_cycles.sh [DIR]
set -euo pipefail
dir=${1:-measure-cycles}
build=${BUILD_DIR:-build}
program=$build/tests/factorize_range_first32
check=$build/factorize_check
range=1999999999..2000000030
for needed in "$program" "$check"; do
  [[ -x $needed ]] || { echo "$0: $needed not found; build first (cmake --workflow --preset test)" >&2; exit 2; }
done
mkdir -p "$dir"
export FACTORIZE_PYTHON=${FACTORIZE_PYTHON:-/nonexistent/python}

for i in 1 2 3 4 5 6; do
  "$check" screen --seconds 5 --force --out "$dir/screen$i.json" > /dev/null 2>&1
done
for i in 1 2 3 4 5 6; do
  OMP_NUM_THREADS=2 "$check" watch --force --range "$range" "$dir/free$i.log" -- "$program" > /dev/null 2>&1
done
busy=""
trap '[[ -n $busy ]] && kill $busy 2>/dev/null || true' EXIT
taskset -c 0 sh -c 'while :; do :; done' &
busy=$!
for i in 1 2 3 4 5 6; do
  OMP_NUM_THREADS=2 "$check" watch --force --range "$range" "$dir/beside$i.log" -- "$program" > /dev/null 2>&1
done
kill $busy; busy=""

/usr/bin/python3 - "$dir" <<'PY'
import json, statistics, sys
d = sys.argv[1]
def figure(name):
    r = json.load(open("%s/%s.json" % (d, name)))
    c = r["clock"]
    cycles = c.get("cycles_per_remainder_test") or c.get("impossible_cycles")
    return cycles, c.get("cycles_low"), c.get("cycles_high"), c["estimate_hz"], c.get("impossible_why")
screens = [figure("screen%d" % i) for i in range(1, 7)]
median = statistics.median(s[0] for s in screens)
print("| record | cycles per remainder test [interval] | clock (GHz) | over the screens' median |")
print("|---|---|---|---|")
for kind in ("screen", "free", "beside"):
    for i in range(1, 7):
        cycles, low, high, hz, fault = figure("%s%d" % (kind, i))
        interval = " [%.2f, %.2f]" % (low, high) if low is not None else ""
        print("| %s%d | %.2f%s%s | %.2f | %+.1f %% |" % (kind, i, cycles, interval, " (a fault)" if fault else "",
                                                    hz / 1e9, 100 * (cycles / median - 1)))
print("\nscreens' median: %.2f cycles" % median)
PY

#!/bin/bash
# Times factorize_check fleet over N made whole-run records (default 1000):
# a measured record (docs/records/gcc-team2.json) made into nodes that differ
# as real ones do (each node's divider scaled by a natural factor of spread
# 2 %, seeded), spread over four CPU models, each named as a node of its own;
# of every 40 nodes, two of the first model are made slower: one's divider
# 20 % slower, the other's team throttled by a CPU quota to half the CPUs.
#
#     tools/measure_fleet.sh BUILD_DIR WORK_DIR [N]
#
# Prints fleet's first lines, and its elapsed time and peak memory from
# /usr/bin/time (Debian: apt-get install time), else bash's time.
set -eu
build=$1 work=$2 n=${3:-1000}
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$work/records"
python3 - "$here/docs/records/gcc-team2.json" "$work/records" "$n" <<'PY'
import json, random, sys
source, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
draws = random.Random(20261213)
base = json.load(open(source))
models = ["AMD EPYC 9B14", "AMD EPYC 7B13", "Intel Xeon Platinum 8481C", "Intel Xeon Gold 6248R"]
rates = base["timeline"]["per_core_rate"]["sample_rate"]
# A record made before per-core figures were kept: a team of 2 on 2 cores,
# its rate per member is its rate per core.
sustained = base["result"]["sustained_remainder_tests_per_second"]
base.setdefault("per_core", {"sustained_rate": sustained, "wall_clock_sustained_rate": sustained})
for i in range(n):
    r = json.loads(json.dumps(base))
    node = "node%04d" % i
    r["host"]["cpu_model"] = models[i % 4]
    r["host"]["slurm"] = {"job_id": str(1000 + i), "node_name": node, "partition": "made"}
    # Its natural factor: processors of one model are binned apart.
    factor = draws.gauss(1, 0.02) * (0.80 if i % 40 == 0 else 1)  # one in 40: the divider itself slower
    r["timeline"]["per_core_rate"]["sample_rate"] = [x * factor for x in rates]
    r["per_core"]["sustained_rate"] *= factor
    r["per_core"]["wall_clock_sustained_rate"] = r["per_core"]["sustained_rate"]
    if i % 40 == 20:  # a quota: the divider in line, the job slower
        span = 3000.0
        r["per_core"]["wall_clock_sustained_rate"] = r["per_core"]["sustained_rate"] * 0.5
        r["time_account"] = {"measured": True, "span_seconds": span, "threads": 2,
                             "team": {"running_seconds": span, "throttled_seconds": span}}
        r["host"]["cpu_limits"] = {"quota": {"measured": True, "text": "a CPU quota of 1 CPU (made)"}}
    json.dump(r, open("%s/%s.json" % (out, node), "w"))
PY
if [ -x /usr/bin/time ]; then
  /usr/bin/time -f "fleet over $n records: %e s elapsed, %M KiB peak memory" \
    "$build/factorize_check" fleet "$work/records" > "$work/fleet.txt"
else
  time "$build/factorize_check" fleet "$work/records" > "$work/fleet.txt"
fi
head -20 "$work/fleet.txt"

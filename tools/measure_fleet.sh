#!/bin/bash
# Times factorize_check fleet over many made records, of two kinds:
#
#     tools/measure_fleet.sh BUILD_DIR WORK_DIR [N]
#     tools/measure_fleet.sh --screens SCREEN.json NODES WEEKS BUILD_DIR WORK_DIR
#
# Whole runs: N made whole-run records (default 1000): a measured record
# (docs/records/gcc-team2.json) made into nodes that differ as real ones do
# (each node's divider scaled by a natural factor of spread 2 %, seeded),
# spread over four CPU models, each named as a node of its own; of every 40
# nodes, two of the first model are made slower: one's divider 20 % slower,
# the other's team throttled by a CPU quota to half the CPUs.
#
# Screens: a site that screens every node every week. A real screen's record
# (factorize_check screen --out) copied NODES x WEEKS times, each copy named
# as its node (host.slurm.node_name) and dated a week after the one before
# (host.end_utc); each node has its natural factor (spread 2 %), each week
# its own noise (0.5 %) and its samples in another order; one node in 40
# loses 20 % in the last week. fleet is timed four times over WORK_DIR/records:
# over the first WEEKS - 1 weeks reading every record (--no-store), building
# the store of views, again with nothing new, and once the last week's
# screens (NODES new records) are added.
#
# Prints fleet's first lines, and each call's elapsed time and peak memory
# from /usr/bin/time (Debian: apt-get install time), else bash's time.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)

# Runs fleet with the arguments after the label, timed; its table goes to
# WORK_DIR/fleet.txt.
timed_fleet() {
  local label=$1
  shift
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f "$label: %e s elapsed, %M KiB peak memory" "$build/factorize_check" fleet "$@" >"$work/fleet.txt" ||
      [ $? -le 1 ]  # 1: a node is flagged
  else
    echo "$label:"
    time "$build/factorize_check" fleet "$@" >"$work/fleet.txt" || [ $? -le 1 ]
  fi
}

if [ "${1-}" = --screens ]; then
  screen=$2 nodes=$3 weeks=$4 build=$5 work=$6
  rm -rf "$work/records" "$work/later"
  mkdir -p "$work/records" "$work/later"
  python3 - "$screen" "$work/records" "$work/later" "$nodes" "$weeks" <<'PY'
import datetime, json, random, sys
source, out, later, nodes, weeks = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
draws = random.Random(20261213)
base = json.load(open(source))
rates = base["timeline"]["per_core_rate"]["sample_rate"]
sustained = base["per_core"]["sustained_rate"]
wall_clock = base["per_core"]["wall_clock_sustained_rate"]
end = datetime.datetime.strptime(base["host"]["end_utc"], "%Y-%m-%dT%H:%M:%SZ")
# The document is written once with markers and each copy made by replacing
# them: a hundred thousand copies in a minute or two.
base["host"]["slurm"] = {"node_name": "@NODE@"}
base["host"]["end_utc"] = "@END@"
base["timeline"]["per_core_rate"]["sample_rate"] = "@RATES@"
base["per_core"]["sustained_rate"] = "@SUSTAINED@"
base["per_core"]["wall_clock_sustained_rate"] = "@WALL@"
text = json.dumps(base)
factors = [draws.gauss(1, 0.02) for _ in range(nodes)]  # each node's binning
for week in range(weeks):
    when = (end - datetime.timedelta(weeks=weeks - 1 - week)).strftime("%Y-%m-%dT%H:%M:%SZ")
    folder = later if week == weeks - 1 else out
    for i in range(nodes):
        factor = factors[i] * draws.gauss(1, 0.005)
        if week == weeks - 1 and i % 40 == 0:
            factor *= 0.80  # one in 40: the divider itself 20 % slower in the last week
        start = draws.randrange(len(rates))
        shifted = rates[start:] + rates[:start]
        copy = (text.replace('"@NODE@"', '"node%06d"' % i).replace('"@END@"', '"%s"' % when)
                .replace('"@RATES@"', "[" + ", ".join("%.6g" % (x * factor) for x in shifted) + "]")
                .replace('"@SUSTAINED@"', repr(sustained * factor)).replace('"@WALL@"', repr(wall_clock * factor)))
        with open("%s/node%06d-week%02d.json" % (folder, i, week), "w") as f:
            f.write(copy)
PY
  first="$nodes nodes x $((weeks - 1)) weeks"
  timed_fleet "fleet over $first, every record read (--no-store)" --no-store "$work/records"
  rm -f "$work/records"/.factorize_check-views.sqlite*
  timed_fleet "fleet over $first, the store built" "$work/records"
  timed_fleet "fleet over $first, from the store" "$work/records"
  find "$work/later" -name '*.json' -exec mv -t "$work/records" {} +
  timed_fleet "fleet over $nodes nodes x $weeks weeks, $nodes of them new" "$work/records"
  head -20 "$work/fleet.txt"
  exit 0
fi

build=$1 work=$2 n=${3:-1000}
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
timed_fleet "fleet over $n records" "$work/records"
head -20 "$work/fleet.txt"

#!/usr/bin/env bash
# Measures what the divider's figure does when the team does not own its
# CPUs: one short test build of the benchmark (the first 128 numbers of the
# real range, build/tests/factorize_range_first128) run under watch five ways
#   free       a team of 2 on the 2 CPUs
#   quota      a team of 2 in a control group with a CPU quota of one CPU
#   neighbour  a team of 2 beside a busy process on CPU 0
#   team64     64 members on the 2 CPUs
#   team256    256 members on the 2 CPUs
# then compares each record against the free one. The records and logs go
# to DIR (default measure-sharing/). The quota needs root and a writable
# cgroup cpu controller (v1 or v2); without one that run is left out.
#
#     tools/measure_sharing.sh [DIR]
set -euo pipefail
dir=${1:-measure-sharing}
build=${BUILD_DIR:-build}
program=$build/tests/factorize_range_first128
check=$build/factorize_check
range=1999999999..2000000126
for needed in "$program" "$check"; do
  [[ -x $needed ]] || { echo "$0: $needed not found; build first (cmake --workflow --preset test)" >&2; exit 2; }
done
mkdir -p "$dir"
export FACTORIZE_PYTHON=${FACTORIZE_PYTHON:-/nonexistent/python}  # pictures: factorize_check plot afterwards

watch() {  # NAME [ENV...]: one guided run
  local name=$1; shift
  env "$@" "$check" watch --force --range "$range" "$dir/$name.log" -- "$program" > "$dir/$name.txt" 2>&1 || true
  grep -E "^(elapsed time|sustained rate per core|cycles per remainder test|where the time went)" "$dir/$name.txt" | sed "s/^/$name: /" || true
}

watch free OMP_NUM_THREADS=2

group=""
if [[ -w /sys/fs/cgroup/cpu ]]; then  # v1
  group=/sys/fs/cgroup/cpu/factorize-measure-$$
  mkdir "$group" && cat "$group/cpu.cfs_period_us" > "$group/cpu.cfs_quota_us"
elif [[ -w /sys/fs/cgroup/cgroup.subtree_control ]]; then  # v2
  group=/sys/fs/cgroup/factorize-measure-$$
  mkdir "$group" && echo "100000 100000" > "$group/cpu.max"
fi
if [[ -n $group ]]; then
  trap 'rmdir "$group" 2>/dev/null || true' EXIT
  sh -c 'echo $$ > "$0/cgroup.procs" && exec "$@"' "$group" env OMP_NUM_THREADS=2 "$check" watch --force \
    --range "$range" "$dir/quota.log" -- "$program" > "$dir/quota.txt" 2>&1 || true
  grep -E "^(elapsed time|sustained rate per core|cycles per remainder test|where the time went)" "$dir/quota.txt" | sed "s/^/quota: /" || true
fi

taskset -c 0 sh -c 'while :; do :; done' & busy=$!
watch neighbour OMP_NUM_THREADS=2
kill "$busy"

watch team64 OMP_NUM_THREADS=64
watch team256 OMP_NUM_THREADS=256

for name in quota neighbour team64 team256; do
  [[ -f $dir/$name.json ]] || continue
  echo "== $name against free"
  "$check" compare "$dir/free.json" "$dir/$name.json" --width 200 | sed -n '/against/,$p'
done

#!/bin/bash
# Submits the benchmark's batch script (factorize_ZOVE.sbatch, beside this
# file) on every node of a partition, as one array of exclusive one-node
# jobs, or on each node of a list. Prints the job ids. Then:
#     squeue --me                                   (watch the queue)
#     factorize_check compare RESULTS --group-by host.cpu_model
#     factorize_check report RESULTS --out fleet.html
#
#     submit.sh --partition NAME [--results DIR] [--cores-only] [-- SBATCH_OPTION...]
#     submit.sh --nodes NODE,NODE... [--results DIR] [--cores-only] [-- SBATCH_OPTION...]
#
# A Slurm array cannot name the node of each task, so a node list becomes
# one job a node (--nodelist), all writing to the same results directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script=$here/factorize_ZOVE.sbatch
[ -f "$script" ] || script=$here/../share/factorize_ZOVE/slurm/factorize_ZOVE.sbatch
usage() { echo "usage: $0 --partition NAME | --nodes NODE,... [--results DIR] [--cores-only] [-- SBATCH_OPTION...]" >&2; exit 2; }

partition="" nodes="" results="$PWD/results" extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --partition) partition=${2:?}; shift 2 ;;
    --nodes) nodes=${2:?}; shift 2 ;;
    --results) results=${2:?}; shift 2 ;;
    --cores-only) export FACTORIZE_CORES_ONLY=1; shift ;;
    --) shift; extra=("$@"); break ;;
    *) usage ;;
  esac
done
[ -n "$partition" ] || [ -n "$nodes" ] || usage
mkdir -p "$results"
export FACTORIZE_RESULTS=$(cd "$results" && pwd)

if [ -n "$partition" ]; then
  count=$(sinfo --noheader --partition="$partition" --format=%D | awk '{n += $1} END {print n + 0}')
  [ "$count" -gt 0 ] || { echo "$0: partition $partition has no node" >&2; exit 1; }
  sbatch --parsable --partition="$partition" --array="0-$((count - 1))" "${extra[@]}" "$script"
else
  IFS=, read -r -a list <<< "$nodes"
  for node in "${list[@]}"; do
    sbatch --parsable --nodelist="$node" "${extra[@]}" "$script"
  done
fi

#!/bin/bash
# Submits the benchmark's batch script (factorize_ZOVE.sbatch, beside this
# file) once on every node: one exclusive one-node job a node, named by
# --nodelist, so that each node runs exactly once (an array would let
# Slurm put two tasks on one node and none on another). Prints one line a
# job: its id and its node. Then:
#     squeue --me                                   (watch the queue)
#     factorize_check fleet RESULTS                 (which nodes are slower than their peers, and why)
#     factorize_check compare RESULTS --group-by host.cpu_model
#     factorize_check report RESULTS --out fleet.html
#
#     submit.sh --partition NAME [--results DIR] [--cores-only] [--screen [SECONDS]] [--no-check] [-- SBATCH_OPTION...]
#     submit.sh --nodes 'node[01-50],gpu7' [--results DIR] [--cores-only] [--screen [SECONDS]] [--no-check] [-- SBATCH_OPTION...]
#
# Every job's output (JOBNAME-JOBID.out) goes into the results directory,
# beside its log and record. Before it submits the real jobs, the submitter
# runs a tiny job on each node (a minute's limit, its output discarded)
# that writes and removes a file in the results directory, and waits for
# them: a node that cannot write there (a directory that is not shared
# with it) is named and not submitted, rather than found out an hour later
# as a node whose records never arrived. --no-check leaves the check out.
#
# --screen submits a screen instead of the benchmark: factorize_check screen
# on every core of the node at once for SECONDS (default 60), a job of
# minutes where a whole run takes an hour. Screens find the suspects;
# whole runs of those (--nodes) give the benchmark's figures.
#
# With --partition, every node of the partition that can take a job; a
# node that is down, drained, draining, failing, in maintenance or not
# responding is named on standard error and not submitted (nothing waits
# for it). --nodes takes Slurm's hostlist syntax, expanded by scontrol.
# Exit status: 0 when every job was submitted, 1 when a node was skipped or
# a submission failed, 2 for a wrong argument.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script=$here/factorize_ZOVE.sbatch
[ -f "$script" ] || script=$here/../share/factorize_ZOVE/slurm/factorize_ZOVE.sbatch
usage() { echo "usage: $0 --partition NAME | --nodes HOSTLIST [--results DIR] [--cores-only] [--screen [SECONDS]] [--no-check] [-- SBATCH_OPTION...]" >&2; exit 2; }

partition="" hostlist="" results="$PWD/results" extra=() check=1
while [ $# -gt 0 ]; do
  case $1 in
    --partition) [ $# -ge 2 ] || usage; partition=$2; shift 2 ;;
    --nodes) [ $# -ge 2 ] || usage; hostlist=$2; shift 2 ;;
    --results) [ $# -ge 2 ] || usage; results=$2; shift 2 ;;
    --cores-only) export FACTORIZE_CORES_ONLY=1; shift ;;
    --no-check) check=0; shift ;;
    --screen)
      export FACTORIZE_SCREEN=60; shift
      if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+([.][0-9]+)?$ ]]; then FACTORIZE_SCREEN=$1; shift; fi ;;
    --) shift; extra=("$@"); break ;;
    *) usage ;;
  esac
done
[ -n "$partition" ] || [ -n "$hostlist" ] || usage
mkdir -p "$results" || exit 2
export FACTORIZE_RESULTS=$(cd "$results" && pwd)

status=0
nodes=()
if [ -n "$partition" ]; then
  listing=$(sinfo --noheader --Node --partition="$partition" --format="%N %t") || {
    echo "$0: cannot list the nodes of partition $partition (above)" >&2; exit 1; }
  declare -A seen=()
  while read -r node state; do
    [ -n "$node" ] || continue
    [ -z "${seen[$node]:-}" ] || continue
    seen[$node]=1
    case $state in
      *'*'|down*|drain*|drng*|fail*|maint*|boot*|power*|unk*|inval*|future*|reboot*|planned*)
        echo "$0: $node is $state: not submitted" >&2
        status=1
        continue ;;
    esac
    nodes+=("$node")
  done <<< "$listing"
  [ ${#nodes[@]} -gt 0 ] || { echo "$0: partition $partition has no node that can take a job" >&2; exit 1; }
  extra=(--partition="$partition" "${extra[@]}")
else
  mapfile -t nodes < <(scontrol show hostnames "$hostlist") || true
  [ ${#nodes[@]} -gt 0 ] || { echo "$0: no node in '$hostlist'" >&2; exit 1; }
fi

# Each node writes a file in the results directory and removes it, as a job
# of its own; those that cannot are named and left out. The jobs run at once
# where the nodes are free; the submitter waits for all of them.
if [ "$check" = 1 ]; then
  echo "$0: checking that ${#nodes[@]} node(s) can write in $FACTORIZE_RESULTS (a job of seconds a node; --no-check skips it)" >&2
  declare -A checking=()
  for node in "${nodes[@]}"; do
    probe="$FACTORIZE_RESULTS/.write-check-$node-$$"
    sbatch --quiet --wait --nodelist="$node" "${extra[@]}" --time=1 --job-name=factorize_ZOVE-check \
      --output=/dev/null --error=/dev/null --wrap="touch '$probe' && rm -f '$probe'" &
    checking[$node]=$!
  done
  writable=()
  for node in "${nodes[@]}"; do
    if wait "${checking[$node]}"; then
      writable+=("$node")
    else
      echo "$0: $node cannot write in $FACTORIZE_RESULTS (or its check job failed): not submitted" >&2
      status=1
    fi
  done
  nodes=("${writable[@]}")
  [ ${#nodes[@]} -gt 0 ] || { echo "$0: no node can write in $FACTORIZE_RESULTS" >&2; exit 1; }
fi

# A screen asks for minutes, not the batch script's hours; options after --
# still have the last word.
[ -n "${FACTORIZE_SCREEN:-}" ] && extra=(--time=10 --job-name=factorize_ZOVE-screen "${extra[@]}")
for node in "${nodes[@]}"; do
  if job=$(sbatch --parsable --nodelist="$node" --output="$FACTORIZE_RESULTS/%x-%j.out" "${extra[@]}" "$script"); then
    echo "$job $node"
  else
    echo "$0: the job for $node was not submitted (above)" >&2
    status=1
  fi
done
exit $status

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
#     submit.sh --partition NAME [--results DIR] [--cores-only] [--screen [SECONDS]] [--no-check] [--dry-run] [-- SBATCH_OPTION...]
#     submit.sh --nodes 'node[01-50],gpu7' [--results DIR] [--cores-only] [--screen [SECONDS]] [--no-check] [--dry-run] [-- SBATCH_OPTION...]
#
# Every job's output (JOBNAME-JOBID.out) goes into the results directory,
# beside its log and record. Before it submits the real jobs, the submitter
# runs a tiny job on each node (a minute's limit, its output discarded)
# that writes a file in the results directory, and waits until every such
# job has ended: a node whose file did not arrive (a directory that is not
# shared with it) is named and not submitted, rather than found out an hour
# later as a node whose records never arrived. --no-check leaves the check
# out.
#
# Slurm counts a job from its submission until MinJobAge seconds after it
# ends, and refuses jobs beyond MaxJobCount: the submitter reads both
# (scontrol show config), keeps a twentieth of the room for others, never
# has more of its own jobs counted at once than that leaves, and says how
# long the checks and the submissions will take. It starts no process per
# node: one sbatch at a time, and one squeue a poll. --dry-run says what it
# would do, and submits nothing.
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
usage() { echo "usage: $0 --partition NAME | --nodes HOSTLIST [--results DIR] [--cores-only] [--screen [SECONDS]] [--no-check] [--dry-run] [-- SBATCH_OPTION...]" >&2; exit 2; }

partition="" hostlist="" results="$PWD/results" extra=() check=1 dry=0
while [ $# -gt 0 ]; do
  case $1 in
    --partition) [ $# -ge 2 ] || usage; partition=$2; shift 2 ;;
    --nodes) [ $# -ge 2 ] || usage; hostlist=$2; shift 2 ;;
    --results) [ $# -ge 2 ] || usage; results=$2; shift 2 ;;
    --cores-only) export FACTORIZE_CORES_ONLY=1; shift ;;
    --no-check) check=0; shift ;;
    --dry-run) dry=1; shift ;;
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

# Slurm's limits: how many of our jobs may be counted at once.
config=$(scontrol show config 2>/dev/null) || config=""
max_jobs=$(awk '$1 == "MaxJobCount" {print $3}' <<< "$config")
min_age=$(awk '$1 == "MinJobAge" {print $3}' <<< "$config")
[[ $max_jobs =~ ^[0-9]+$ ]] || max_jobs=10000   # Slurm's defaults where it does not say
[[ $min_age =~ ^[0-9]+$ ]] || min_age=300
mine() { squeue --noheader --me --states=all --format=%i 2>/dev/null | wc -l; }
held=$(squeue --noheader --states=all --format=%i 2>/dev/null | wc -l)
# Slurm refuses the job that would bring its count to MaxJobCount.
room=$(( max_jobs - 1 - (held - $(mine)) - max_jobs / 20 ))
[ "$room" -ge 1 ] || room=1
n=${#nodes[@]}
rounds=$(( (n + room - 1) / room ))
# A check job of seconds stays counted min_age after it ends.
echo "$0: $n node(s); Slurm counts at most $max_jobs jobs, each until ${min_age} s after it ends, $held now: at most $room of ours at once" >&2
if [ "$check" = 1 ]; then
  echo "$0: the checks: $n job(s) in $rounds round(s), about $(( rounds * (min_age + 15) )) s where the nodes are free" >&2
fi
if [ "$n" -le "$room" ]; then
  echo "$0: the submissions: $n job(s) at once, after the checks have left Slurm's count" >&2
else
  echo "$0: the submissions: $room at once, the other $(( n - room )) as earlier jobs end and leave Slurm's count (${min_age} s after their end)" >&2
fi
if [ "$dry" = 1 ]; then
  for node in "${nodes[@]}"; do echo "would submit: $node"; done
  exit $status
fi

# Waits until fewer than room of our jobs are counted.
wait_for_room() {
  while [ "$(mine)" -ge "$room" ]; do sleep 2; done
}

# Each node writes a file in the results directory as a job of its own,
# within Slurm's limits; the submitter waits until every check job has
# ended, and those whose file did not arrive are named and left out.
if [ "$check" = 1 ]; then
  echo "$0: checking that $n node(s) can write in $FACTORIZE_RESULTS (a job of seconds a node; --no-check skips it)" >&2
  declare -A job_of=()
  for node in "${nodes[@]}"; do
    wait_for_room
    probe="$FACTORIZE_RESULTS/.write-check-$node-$$"
    rm -f "$probe"
    if job=$(sbatch --parsable --nodelist="$node" "${extra[@]}" --time=1 --job-name=factorize_ZOVE-check \
               --output=/dev/null --error=/dev/null --wrap="touch '$probe'"); then
      job_of[$node]=${job%%;*}
    else
      echo "$0: the check job for $node was not submitted (above): not submitted" >&2
      status=1
    fi
  done
  # Until none of the check jobs is pending or running.
  while :; do
    active=$(squeue --noheader --me --states=PENDING,RUNNING,CONFIGURING,COMPLETING --name=factorize_ZOVE-check \
               --format=%i 2>/dev/null | wc -l)
    [ "$active" -eq 0 ] && break
    sleep 2
  done
  writable=()
  for node in "${nodes[@]}"; do
    [ -n "${job_of[$node]:-}" ] || continue
    probe="$FACTORIZE_RESULTS/.write-check-$node-$$"
    # A shared file system may show another node's file a moment late.
    for _ in 1 2 3 4 5; do [ -e "$probe" ] && break; sleep 1; done
    if [ -e "$probe" ]; then
      writable+=("$node")
      rm -f "$probe"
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
  wait_for_room
  if job=$(sbatch --parsable --nodelist="$node" --output="$FACTORIZE_RESULTS/%x-%j.out" "${extra[@]}" "$script"); then
    echo "$job $node"
  else
    echo "$0: the job for $node was not submitted (above)" >&2
    status=1
  fi
done
exit $status

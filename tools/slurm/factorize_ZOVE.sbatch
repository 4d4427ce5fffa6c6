#!/bin/bash
# One guided run of the benchmark on one whole node, as a Slurm job: the
# node is the job's alone (--exclusive), the team is every CPU Slurm gave the
# job (or one member a core with FACTORIZE_CORES_ONLY=1), bound to them, and
# the log and the record go to a results directory under names that cannot
# collide: JOB_TASK_DATE.log and .json, JOB_TASK_NODE_DATE with the node's
# name when FACTORIZE_HOSTNAME=1 (a record may be published: the node's name
# stays out of it, and out of its log's name, unless asked for). A failed run
# leaves its log and its incomplete record; the other tasks go on.
#
#     sbatch --array=0-3 --partition=NAME factorize_ZOVE.sbatch
#     tools/slurm/submit.sh --partition NAME        (one task a node of NAME)
#
# Settings, from the environment sbatch passes on:
#   FACTORIZE_RESULTS     the results directory (default: results/ where sbatch ran)
#   FACTORIZE_CHECK       factorize_check (default: the one on PATH, else build/)
#   FACTORIZE_BENCHMARK   the benchmark (default: factorize_ZOVE on PATH, else build/)
#   FACTORIZE_CORES_ONLY  1: a team of one member a physical core
#   FACTORIZE_RANGE       FIRST..LAST of a test build of the benchmark
#   FACTORIZE_HOSTNAME    1: put the node's name in the record and in the file names
#   FACTORIZE_SCREEN      SECONDS: a screen of the node instead of the benchmark
#                         (factorize_check screen), its record NAME-screen.json
#   FACTORIZE_NODE_KEY    a secret of the site: the record carries a stable pseudonym of
#                         the node (node- and 12 hex digits) instead of its name
#SBATCH --job-name=factorize_ZOVE
#SBATCH --exclusive
#SBATCH --nodes=1
#SBATCH --ntasks=1
#SBATCH --time=04:00:00
#SBATCH --output=factorize_ZOVE-%A_%a.out
set -u

submit_dir=${SLURM_SUBMIT_DIR:-$PWD}
results=${FACTORIZE_RESULTS:-$submit_dir/results}
find_program() {  # NAME: on PATH, else in the build directory where sbatch ran
  if command -v "$1" > /dev/null; then command -v "$1"; else echo "$submit_dir/build/$1"; fi
}
check=${FACTORIZE_CHECK:-$(find_program factorize_check)}
benchmark=${FACTORIZE_BENCHMARK:-$(find_program factorize_ZOVE)}

mkdir -p "$results" || exit 2
node=${SLURMD_NODENAME:-$(hostname -s)}  # Slurm's name: several nodes may share a host
job=${SLURM_ARRAY_JOB_ID:-${SLURM_JOB_ID:-nojob}}
task=${SLURM_ARRAY_TASK_ID:-0}
where=""
[ "${FACTORIZE_HOSTNAME:-0}" = 1 ] && where="_$node"
name="$results/${job}_${task}${where}_$(date -u +%Y%m%dT%H%M%SZ)"

# The team: every CPU Slurm gave the job on this node, one member a logical
# CPU, bound in order; or one member a core, spread over the cores.
cpus=${SLURM_CPUS_ON_NODE:-$(nproc)}
if [ "${FACTORIZE_CORES_ONLY:-0}" = 1 ]; then
  cores=$(lscpu -p=CORE,SOCKET | grep -v '^#' | sort -u | wc -l)
  export OMP_NUM_THREADS=$(( cores < cpus ? cores : cpus )) OMP_PLACES=cores OMP_PROC_BIND=spread
else
  export OMP_NUM_THREADS=$cpus OMP_PLACES=threads OMP_PROC_BIND=close
fi

if [ -n "${FACTORIZE_SCREEN:-}" ]; then
  # A screen, not the benchmark: it says so in its output and its record.
  screen=(--seconds "$FACTORIZE_SCREEN" --out "$name-screen.json")
  [ "${FACTORIZE_HOSTNAME:-0}" = 1 ] && screen+=(--hostname)
  echo "factorize_ZOVE.sbatch: a screen of this node, not a run of the benchmark: $name-screen.json" >&2
  exec "$check" screen "${screen[@]}"
fi

options=(--interval 60)
[ -n "${FACTORIZE_RANGE:-}" ] && options+=(--range "$FACTORIZE_RANGE")
[ "${FACTORIZE_HOSTNAME:-0}" = 1 ] && options+=(--hostname)
echo "factorize_ZOVE.sbatch: $name.log, a team of $OMP_NUM_THREADS" >&2
exec "$check" watch "${options[@]}" "$name.log" -- "$benchmark"

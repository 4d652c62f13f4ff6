#!/usr/bin/env bash
# What `.ci/run` costs on a fresh machine: a fresh clone of HEAD, an empty compiler cache, the run
# pinned to a few cores (default two: 0,1). Prints the wall and CPU time of each phase, as
# scripts/test reports them, and the whole run's.
#   bench/ci_budget.sh [CPUS]        e.g. bench/ci_budget.sh 0-7 for eight cores
# Needs what .ci/run needs (root for the namespace tests); the packages are installed first.
# The run's whole log is kept in /tmp/pelvane-ci-budget-last.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cpus=${1:-0,1}
work=$(mktemp -d /tmp/pelvane-ci-budget.XXXXXX)
trap 'rm -rf "$work"' EXIT

"$root/scripts/setup"
git clone -q --no-hardlinks "$root" "$work/clone"
git -C "$work/clone" checkout -q "$(git -C "$root" rev-parse HEAD)"

echo "ci_budget: $(git -C "$root" log --oneline -1), cpus $cpus, load $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
CCACHE_DIR=$work/ccache CI=true /usr/bin/time -f 'ci_budget: .ci/run wall %e s, cpu %U s user + %S s system' \
  taskset -c "$cpus" "$work/clone/.ci/run" >"$work/run.log" 2>&1 || status=$?
cp "$work/run.log" /tmp/pelvane-ci-budget-last.log
tail -n 1 "$work/run.log"
cat "$work/clone/build/ci-phases.txt" 2>/dev/null || { echo "ci_budget: no phase report"; tail -n 40 "$work/run.log"; }
((status == 0)) || { echo "ci_budget: .ci/run failed ($status); its log ends:"; tail -n 60 "$work/run.log"; }
exit $status

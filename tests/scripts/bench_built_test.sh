#!/usr/bin/env bash
# The tree under test compiles the benchmarks, so that a break in them fails CI; they are not run.
#   bench_built_test.sh ON|OFF [PROGRAM...]   (PELVANE_BUILD_BENCH and the benchmark programs)
set -euo pipefail
if [[ $1 != ON ]]; then
  message="this tree was configured with -DPELVANE_BUILD_BENCH=OFF: the benchmarks are not compiled"
  if [[ ${CI:-} == true ]]; then echo "FAIL: $message" >&2; exit 1; fi
  echo "SKIP: $message"
  exit 77
fi
shift
(($#)) || { echo "FAIL: no benchmark programs" >&2; exit 1; }
for program in "$@"; do
  [[ -x $program ]] || { echo "FAIL: $program was not built" >&2; exit 1; }
done
echo "$# benchmark programs built"

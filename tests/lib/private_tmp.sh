#!/usr/bin/env bash
# Runs COMMAND in a mount namespace with a /tmp of its own (a fresh tmpfs), so that what it makes
# in /tmp meets nothing of others and stays its own. The folders of the real /tmp that hold the
# command's arguments (a checkout or a build under /tmp) stay reachable at their paths. Needs root.
#   private_tmp.sh COMMAND ARGS...
set -euo pipefail
exec unshare -m --propagation private bash -c '
  set -euo pipefail
  keep=()
  for arg in "$@"; do
    case $arg in /tmp/?*) top=${arg#/tmp/}; keep+=("${top%%/*}") ;; esac
  done
  # The real /tmp stays reachable through the working folder once the new one covers it.
  cd /tmp
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  for top in "${keep[@]}"; do
    mkdir -p "/tmp/$top"
    mount --no-canonicalize --bind "./$top" "/tmp/$top"
  done
  cd /
  exec "$@"' private_tmp "$@"

#!/usr/bin/env bash
# The pipeline devtool test, full disk included, on a system that refuses user namespaces (some
# containers and chroots): a stand-in unshare refuses them as such a system does. Root still gets
# its private mount namespace there, so the test must pass under CI=true.
set -euo pipefail
DEVTOOL="$1"
HERE="$(cd "$(dirname "$0")" && pwd)"
skip() {
  if [[ "${CI:-}" == "true" ]]; then echo "FAIL: $*"; exit 1; fi
  echo "SKIP: $*"; exit 77
}
[[ $(id -u) == 0 ]] || skip "needs root: without user namespaces only root gets a mount namespace"
real_unshare="$(command -v unshare)" || skip "no unshare"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/bin"
cat > "$WORK/bin/unshare" <<SH
#!/bin/sh
for arg in "\$@"; do
  case \$arg in
    --user | --user=* | --map-root-user | --map-current-user) ;;
    --*) continue ;;
    -*[rUc]*) ;;
    *) break ;;
  esac
  echo "unshare: unshare failed: Operation not permitted" >&2
  exit 1
done
exec "$real_unshare" "\$@"
SH
chmod +x "$WORK/bin/unshare"
if PATH="$WORK/bin:$PATH" unshare -rm true 2>/dev/null; then
  echo "FAIL: the stand-in let a user namespace through"; exit 1
fi
PATH="$WORK/bin:$PATH" CI=true bash "$HERE/devtool_pipeline_test.sh" "$DEVTOOL"

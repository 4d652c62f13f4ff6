#!/usr/bin/env bash
# layers.py on tiny trees laid out by its own layer table: an include from the lowest layer of
# the application layer into its highest must fail, and so must a layer that reaches the bridge
# definition.
#   layers_test.sh ENGINE_DIR
set -euo pipefail
engine=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Where each file of the tree goes, from the table: "<lowest source> <highest header> <definition header>"
# as paths, then the include texts of the two headers.
read -r low_source low_header high_header definition_header low_text high_text definition_text < <(
  python3 - "$engine" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import layers

def place(prefix, leaf, header):
    parts = prefix.rstrip("/").split("/")
    if "src" in parts or "include" in parts:
        return prefix + leaf
    return prefix + ("include/pelvane/selftest/" if header else "src/") + leaf

def text(path):
    parts = path.split("/")
    for i, part in enumerate(parts):
        if part in ("src", "include"):
            return "/".join(parts[i + 1:])
    raise SystemExit("no src/ or include/ in " + path)

folders = [(name, [p for p in prefixes if p.endswith("/")]) for name, prefixes in layers.LAYERS]
folders = [(name, prefixes) for name, prefixes in folders if prefixes]
low, high = folders[0][1][0], folders[-1][1][0]
low_source = place(low, "low.cpp", False)
low_header = place(low, "low.hpp", True)
high_header = place(high, "high.hpp", True)
definition_header = layers.DEFINITION + "include/pelvane/bridge/selftest.hpp"
print(low_source, low_header, high_header, definition_header, text(low_header), text(high_header),
      text(definition_header))
PY
)

# tree NAME INCLUDE...: a tree whose lowest-layer source includes the given headers.
tree() {
  local root=$work/$1
  shift
  mkdir -p "$root/$(dirname "$low_source")" "$root/$(dirname "$low_header")" \
    "$root/$(dirname "$high_header")" "$root/$(dirname "$definition_header")"
  printf '#pragma once\n' >"$root/$low_header"
  printf '#pragma once\n#include "%s"\n' "$low_text" >"$root/$high_header"
  printf '#pragma once\n' >"$root/$definition_header"
  {
    printf '#include <string>\n'
    for name in "$@"; do printf '#include "%s"\n' "$name"; done
  } >"$root/$low_source"
}

# run NAME EXPECTED_STATUS [ARGS...]: layers.py on a tree; its output is in $work/out.
run() {
  local name=$1 expected=$2 status=0
  shift 2
  python3 "$engine/layers.py" "$work/$name" "$@" >"$work/out" 2>&1 || status=$?
  ((status == expected)) || { cat "$work/out" >&2; fail "$name: exit $status, expected $expected"; }
}

tree clean "$low_text"
run clean 0
grep -q "upward: 0" "$work/out" || fail "clean: no summary line"

tree upward "$low_text" "$high_text"
run upward 1
grep -qF "$low_source:3 includes $high_text" "$work/out" || fail "upward: the include is not named"

tree definition "$definition_text"
run definition 1
grep -qF "$low_source:2 includes $definition_text" "$work/out" || fail "definition: the include is not named"

echo "layers.py: clean tree passes; upward include and definition include fail"

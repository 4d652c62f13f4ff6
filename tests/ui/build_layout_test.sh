#!/usr/bin/env bash
# The UI's and the host's build layout: test programs say their layer in their names, and a
# feature's QML is listed only by the feature's own CMakeLists.
set -euo pipefail
root=$1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Programs, by the commands that make them: pelvane-ui-... under ui/, pelvane-host-... under host/.
# pelvane-uitool (the UI's command-line tool) and pelvane-l10n-generate (a build step) are no
# test programs; pelvane is the host program itself.
programs() {  # folder -> "file name" lines
  grep -rEo --include=CMakeLists.txt '(^|[^_a-z])(pelvane_add_test|add_executable|qt_add_executable)\([A-Za-z0-9_-]+' "$1" |
    sed -E 's/:.*\(/ /'
}
while read -r file name; do
  case "$name" in
    pelvane-ui-*-tests | pelvane-ui-*-host | pelvane-ui-*-check | pelvane-uitool | pelvane-l10n-generate) ;;
    *) fail "$file: $name does not say it is the UI's (pelvane-ui-<component>-tests)" ;;
  esac
done < <(programs "$root/ui")
while read -r file name; do
  case "$name" in
    pelvane | pelvane-host-*) ;;
    *) fail "$file: $name does not say it is the host's (pelvane-host-...)" ;;
  esac
done < <(programs "$root/host")
[[ -n "$(programs "$root/ui")" && -n "$(programs "$root/host")" ]] || fail "no programs found under $root"

# Every QML file of ui/features/<feature>/ is named by no CMakeLists outside that folder.
mapfile -t lists < <(find "$root/ui" -name CMakeLists.txt)
seen=0
for feature in "$root"/ui/features/*/; do
  others=()
  for list in "${lists[@]}"; do [[ "$list" == "$feature"* ]] || others+=("$list"); done
  while read -r qml; do
    seen=$((seen + 1))
    name=$(basename "$qml")
    while read -r other; do
      fail "$other lists $name of $feature"
    done < <(grep -lE "(^|[^A-Za-z0-9_])${name//./\\.}" "${others[@]}" || true)
  done < <(find "$feature" -name '*.qml')
done
((seen > 0)) || fail "no feature QML found under $root/ui/features"

((failures == 0)) || exit 1
echo ok

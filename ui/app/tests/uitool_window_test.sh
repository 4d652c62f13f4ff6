#!/usr/bin/env bash
# pelvane-uitool's window subcommands end to end: formats, names, codes, message and failure
# texts, text drafts and titles, dropped paths, hotkeys; bad input included.
set -uo pipefail
tool=$1
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

expect() {  # STATUS EXPECTED_OUTPUT ARGS...
  local status=$1 expected=$2; shift 2
  local out rc
  out=$("$tool" "$@" 2>/dev/null); rc=$?
  if [[ $rc -ne $status || "$out" != "$expected" ]]; then
    echo "FAIL: $* -> rc=$rc (want $status)"; echo "  got:  $out"; echo "  want: $expected"
    failures=$((failures + 1))
  fi
}

expect 0 "59s" format duration 59999
expect 0 "1m 1s" format duration 61000
expect 0 "1h 0m 0s" format duration 3600000
expect 0 "1.2s" format duration 1234
expect 0 "999ms" format duration 999
expect 0 "< 1s" format friendly en 999
expect 0 "2s" format friendly en 1500
expect 0 "1,023 B" format bytes en 1023
expect 0 "1.0 MB" format bytes en 1048576
expect 0 "1,5 KB/s" format rate de 1536
expect 2 "" format bytes en 12x
expect 2 "" format duration
expect 1 'AppLocalizations.delegate failed to load unsupported locale "it". This is likely an issue with the localizations generation tool. Please report this problem together with a sample program that shows it and the configuration of the catalogue generator that was used.' format bytes it 5

expect 0 "Device at 192.168.1.4" peer-name "Manual 192.168.1.4:5000"
expect 0 "Device at fe80::1" peer-name "QR [fe80::1]:5000"
expect 0 "Manual laptop.local:5000" peer-name "Manual laptop.local:5000"
expect 0 "ABCD" short-code fallback-abcd
expect 0 "----" short-code xyz1
expect 0 "abcdefghijklmnopq…tuvwxyz123" ellipsis abcdefghijklmnopqrstuvwxyz123
expect 0 "short.txt" ellipsis short.txt
expect 0 "The transfer engine could not start (diagnostic: startup.unexpected). Try again." message en engine_startup:startup.unexpected
expect 0 "The operation failed. Check the connection and retry." message en no_such_code
expect 2 "" message en
expect 0 "Transfer failed. Check both devices and retry." failure en something.new

# Text drafts: a path and a title; the text from standard input; the refusals by code.
out=$("$tool" stage-text "$work" $'   Hello,\t\tworld  \nmore'); rc=$?
[[ $rc -eq 0 && "$out" == *$'\ntitle=Hello, world' && "$out" == path="$work"/outgoing-text/Text-*.txt* ]] \
  || { echo "FAIL: stage-text -> $rc $out"; failures=$((failures + 1)); }
path=$(sed -n 's/^path=//p' <<<"$out")
[[ "$(stat -c %a "$work/outgoing-text")" == 700 && "$(stat -c %a "$path")" == 600 ]] \
  || { echo "FAIL: staged modes"; failures=$((failures + 1)); }
expect 0 "Hello, world" text-title "$path"
expect 0 "none" text-title relative.txt
out=$(head -c 1048576 /dev/zero | tr '\0' a | "$tool" stage-text "$work" -); rc=$?
[[ $rc -eq 0 && "$out" == *$'\ntitle=aaaaaaaaaaaaaaaaaaaa' ]] || { echo "FAIL: stage-text of 1 MiB -> $rc"; failures=$((failures + 1)); }
out=$(head -c 1048577 /dev/zero | tr '\0' a | "$tool" stage-text "$work" -); rc=$?
[[ $rc -eq 1 && "$out" == "text.too_large" ]] || { echo "FAIL: stage-text over 1 MiB -> $rc $out"; failures=$((failures + 1)); }
expect 1 "text.empty" stage-text "$work" ""
expect 2 "" stage-text "$work"

# Dropped paths.
mkdir -p "$work/Folder"; printf 12345 >"$work/a.txt"; ln -s "$work/a.txt" "$work/link"
expect 0 $'Folder\t0\tdir\na.txt\t5\tfile' drop-metadata "$work/Folder/" "$work/a.txt" "$work/a.txt"
expect 1 "unsupported_file" drop-metadata "$work/a.txt" "$work/link"
expect 1 "selection_limit" drop-metadata
expect 1 "selection_limit" drop-metadata $(for i in $(seq 1001); do echo "$work/a.txt"; done)

# Hotkeys.
expect 0 "shift+meta+A" hotkey parse " Cmd + Shift + a "
expect 0 "Shift+Super+A" hotkey label "shift+meta+A"
expect 0 "Ctrl+Alt+F1" hotkey label "alt+control+f1"
expect 1 "none" hotkey parse "shift+A"
expect 1 "none" hotkey parse "meta+A+B"
expect 2 "" hotkey frobnicate x

if [[ $failures -ne 0 ]]; then echo "$failures failures"; exit 1; fi
echo "PASS"

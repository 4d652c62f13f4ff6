#!/usr/bin/env bash
# The transfer details page end to end under Xvfb, in the window's session (a private session
# bus with the accessibility bus, the fake settings portal and notification server of this
# folder): the window (pelvane-ui-window-host, the real engine) accepts three files from a second
# engine (pelvane-uitool engine) in a network namespace with a private address. Accepting opens
# the details page; it completes in the wide layout with the completion sheet, an AT-SPI dialog
# named by its title with the focus on Done. Every text the sheet and the page show reaches
# assistive technology, and the ring and the bar read their values. Screenshots of the sheet and
# of the wide layout in light and dark; Escape leaves the sheet and keeps the page.
# usage: details_session_test.sh BIN_DIR   (PELVANE_SESSION_KEEP=1 keeps the screenshots)
set -euo pipefail
BIN="$(cd "$1" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
# shellcheck source=session_lib.sh
source "$HERE/session_lib.sh"
session_enter "pvdet$$" 10.219.0.1 "$0"

# ---- inside the namespace and the private session bus ----
ADDR=10.219.0.1
session_desktop
wait_started portal notify

pixel() {  # image x y -> RRGGBB
  /usr/bin/convert "$1" -format "%[hex:u.p{$2,$3}]" info: | cut -c1-6
}
grab() { ask a "grab $WORK/$1" '^grabbed ' >/dev/null; }
# Grabs the window again until the pixel shows the colour or time is up (an appearance switch
# arrives over the session bus and is drawn in frames that may come late on a loaded machine).
wait_pixel() {  # file, x, y, RRGGBB, what
  local end=$((SECONDS + WAIT_S))
  while ((SECONDS < end)); do
    grab "$1"
    [[ "$(pixel "$WORK/$1" "$2" "$3")" == "$4" ]] && return 0
    sleep 0.2
  done
  fail "$5 is $(pixel "$WORK/$1" "$2" "$3") at $2,$3, not $4"
}
# Tries a command until it succeeds or time is up.
# Whether the window's visual tree, printed now, has a visible item of that name.
shown() {
  local before; before="$(wc -l <"$WORK/a.out")"
  say a items
  ask a status '^status ' >/dev/null  # answered after the whole tree
  tail -n +"$((before + 1))" "$WORK/a.out" | grep -Eq "^item +[^ ]+ $1 visible=1"
}

TITLE="$(msg transferCompletedTitle)"
DONE="$(msg transferDetailsDone)"
RECEIVE="$(msg accept)"
REJECT="$(msg reject)"
[[ -n "$TITLE" && -n "$DONE" && -n "$RECEIVE" && -n "$REJECT" ]] || fail "no catalogue texts"

start_window() {
  start a env QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 LANGUAGE=en LC_ALL=C.UTF-8 "$BIN/pelvane-ui-window-host"
}
start_window
WINDOW_PID=$LAST_PID
start b "$BIN/pelvane-uitool" engine --discovery host --locale en_US
wait_x_ready a "$WINDOW_PID" start_window
READY_A="$(wait_line a '^ready ')"; READY_B="$(wait_line b '^ready ')"
A_ID="$(field "$READY_A" device_id)"; A_PORT="$(field "$READY_A" port)"; WIN="$(field "$READY_A" window)"
B_ID="$(field "$READY_B" device_id)"; B_PORT="$(field "$READY_B" port)"
caps='["tls","blake3","files-v1","platform-linux"]'
discover() {  # to, instance, id, name, port
  say "$1" "discover {\"type\":\"resolved\",\"instance\":\"$2\",\"id\":\"$3\",\"name\":\"$4\",\"addresses\":[\"$ADDR:$5\"],\"capabilities\":$caps}"
}
discover a bob "$B_ID" Bob "$B_PORT"
discover b alice "$A_ID" Alice "$A_PORT"
knows() { ask "$1" "$2" "^$2 " | grep -q "devices=$3"; }
until_ok knows a status "$B_ID" || fail "the window never saw the peer"
until_ok knows b snapshot "$A_ID" || fail "the peer never saw the window"

# ---- three files offered, accepted from the prompt with the keyboard ----
mkdir -p "$WORK/src"
head -c 3000000 /dev/urandom >"$WORK/src/holiday-video.mov"
head -c 200000 /dev/urandom >"$WORK/src/beach.jpg"
head -c 4000 /dev/urandom >"$WORK/src/notes.txt"
ask b "send $A_ID $WORK/src/holiday-video.mov $WORK/src/beach.jpg $WORK/src/notes.txt" '^result ' | grep -q 'result true' \
  || fail "send"
prompt() { dump; grep -q '^dialog|' "$WORK/dump.txt"; }
until_ok prompt || fail "no prompt"
xdotool windowfocus --sync "$WIN" 2>/dev/null || true
xdotool key Tab
on_accept() { FOCUS="$(a11y focused || true)"; [[ "$FOCUS" == "push button|$RECEIVE|"* ]]; }
until_ok on_accept || fail "Tab did not reach the accept button: $FOCUS"
xdotool key space

# ---- the page follows it to the end; the sheet is a dialog with the focus on Done ----
wait_line b '^event completed ' >/dev/null
a11y find dialog "$TITLE" "$WAIT_S" >/dev/null || { dump; fail "no completion sheet named '$TITLE'"; }
on_done() { FOCUS="$(a11y focused || true)"; [[ "$FOCUS" == "push button|$DONE|"* ]]; }
until_ok on_done || fail "the sheet opened with the focus on '$FOCUS'"

# ---- a second offer while the sheet is open: its prompt takes the keyboard, then gives it back ----
head -c 2000 /dev/urandom >"$WORK/src/second.bin"
ask b "send $A_ID $WORK/src/second.bin" '^result ' | grep -q 'result true' || fail "send second.bin"
a11y find dialog second.bin "$WAIT_S" >/dev/null || { dump; fail "no prompt for the second offer"; }
in_prompt() { FOCUS="$(a11y focused || true)"; [[ "$FOCUS" == "dialog|second.bin|"* ]]; }
until_ok in_prompt || fail "the prompt over the sheet opened without the focus: '$FOCUS'"
xdotool key Tab
until_ok on_accept || fail "Tab in the prompt over the sheet reached '$FOCUS'"
xdotool key Tab
on_reject() { FOCUS="$(a11y focused || true)"; [[ "$FOCUS" == "push button|$REJECT|"* ]]; }
until_ok on_reject || fail "the second Tab in the prompt reached '$FOCUS'"
xdotool key space
wait_line b '^event failed ' >/dev/null
prompt_gone() { ! a11y find dialog second.bin 1 >/dev/null; }
until_ok prompt_gone || fail "Space on Reject did not close the prompt"
until_ok on_done || fail "the closed prompt left the focus on '$FOCUS', not on the sheet's Done"
a11y find dialog "$TITLE" 1 >/dev/null || fail "the prompt took the completion sheet with it"
shown 'details-summary-pane' || fail "the page is not in its wide layout"
shown 'details-queue' || fail "the wide layout has no queue pane"
reachable transfer-completed-sheet- "the completion sheet"

# The sheet's surface, 24 pixels inside its top left corner.
SHEET="$(a11y find dialog "$TITLE" 1 | cut -d'|' -f5)"
IFS=, read -r DX DY _ _ <<<"$SHEET"
WX="$(xdotool getwindowgeometry "$WIN" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1/p')"
WY="$(xdotool getwindowgeometry "$WIN" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\2/p')"
SX=$((DX - ${WX:-0} + 24)); SY=$((DY - ${WY:-0} + 24))
wait_pixel light-sheet.png "$SX" "$SY" FFFFFF "the light sheet's surface"
echo dark >&6
wait_pixel dark-sheet.png "$SX" "$SY" 1E2129 "the dark sheet's surface"

# ---- Escape leaves the sheet; the page stays, two panes on the page background ----
xdotool key Escape
sheet_gone() { ! a11y find dialog "$TITLE" 1 >/dev/null; }
until_ok sheet_gone || fail "Escape did not dismiss the sheet"
shown 'details-summary-pane' || fail "dismissing the sheet closed the page"
reachable transfer-details- "the details page"
# The ring and the overall bar, at 100 %.
full_bars() { [[ "$(a11y progress | grep -c '^100')" -ge 2 ]]; }
until_ok full_bars || { a11y progress >&2; dump; fail "the ring and the bar do not read 100 % over AT-SPI"; }
wait_pixel dark-wide.png 200 640 121419 "the dark page background"
echo light >&6
wait_pixel light-wide.png 200 640 F6F7F9 "the light page background"
same() { cmp -s "$WORK/src/notes.txt" "$WORK/a/downloads/Pelvane/notes.txt"; }
until_ok same || fail "the received file differs"
say a quit; say b quit
echo "PASS"

#!/usr/bin/env bash
# How the window looks, end to end under Xvfb in the window's session (a private session bus
# with the accessibility bus, the fake settings portal and notification server of this folder):
# the window (pelvane-ui-window-host, the real engine) and a second engine (pelvane-uitool engine)
# in a network namespace with a private address.
#  - Dark: every dialog's texts reach 4.5:1 and its indicators and focus marks 3:1 against what
#    is behind them, measured in the window's pixels (contrast.py).
#  - A file name of stacked combining marks stays inside its title's box, in the prompt and on
#    the Receive tab's card.
#  - Arabic: the section titles stand at the right edge.
# usage: appearance_session_test.sh BIN_DIR   (PELVANE_SESSION_KEEP=1 keeps the screenshots)
set -euo pipefail
BIN="$(cd "$1" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
# shellcheck source=session_lib.sh
source "$HERE/session_lib.sh"
session_enter "pvlook$$" 10.221.0.1 "$0"

# ---- inside the namespace and the private session bus ----
ADDR=10.221.0.1
session_desktop
wait_started portal notify

a11y_find() { a11y find "$1" "$2" "$WAIT_S" || { dump; fail "no accessible $1 '$2'"; }; }
pixel() {  # image x y -> RRGGBB
  /usr/bin/convert "$1" -format "%[hex:u.p{$2,$3}]" info: | cut -c1-6
}
grab() { ask a "grab $WORK/$1" '^grabbed ' >/dev/null; }
# Screen extents of an accessible line (x,y,w,h) made window-relative: "X Y W H".
window_box() {
  local x y w h
  IFS=, read -r x y w h <<<"$(cut -d'|' -f5 <<<"$1")"
  echo "$((x - WX)) $((y - WY)) $w $h"
}
window_origin() {
  WX="$(xdotool getwindowgeometry "$WIN" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1/p')"
  WY="$(xdotool getwindowgeometry "$WIN" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\2/p')"
  WX=${WX:-0} WY=${WY:-0}
}
key() { xdotool windowfocus --sync "$WIN" 2>/dev/null || true; xdotool key "$@"; }

# The dialog on top, measured: its shapes from the window, its pixels grabbed after them.
# Ratios go to WORK/contrast.txt; a text under 4.5:1 or an indicator under 3:1 fails.
CONTRAST_FAILED=()
# The dialog on top's shapes in WORK/shapes-LABEL.txt, once it has finished opening.
opened_shapes() {  # label
  local before end=$((SECONDS + WAIT_S))
  while :; do
    before="$(wc -l <"$WORK/a.out")"
    ask a shapes '^shapes end' | grep -q 'opened=1' && break
    ((SECONDS < end)) || fail "the dialog '$1' never finished opening"
    sleep 0.1
  done
  tail -n +"$((before + 1))" "$WORK/a.out" | grep '^shape ' >"$WORK/shapes-$1.txt" || true
  [[ -s "$WORK/shapes-$1.txt" ]] || fail "no shapes in the dialog '$1'"
}
measure() {  # label
  opened_shapes "$1"
  grab "look-$1.png"
  if ! "$PY" "$HERE/contrast.py" "$WORK/look-$1.png" "$WORK/shapes-$1.txt" "$1" >"$WORK/contrast-$1.txt"; then
    CONTRAST_FAILED+=("$1")
  fi
  grep '^LOW ' "$WORK/contrast-$1.txt" | sed "s/^/$1: /" >&2 || true
  tail -1 "$WORK/contrast-$1.txt" | tee -a "$WORK/contrast.txt"
}
# Pixels of a grabbed image through one small program: "stray IMAGE X Y W H ROWS..." counts the
# pixels of rows TOP:BOTTOM (within X..X+W) that differ from the colour most of them show; "ink IMAGE X Y W H RRGGBB" prints the leftmost and rightmost columns of the box
# holding a pixel at 3:1 or more against that colour.
pixels() { "$PY" - "$@" <<'EOF_PY'
import subprocess, sys
command, image = sys.argv[1], sys.argv[2]
x, y, w, h = map(int, sys.argv[3:7])
size = subprocess.run(["/usr/bin/identify", "-format", "%w %h", image], check=True, capture_output=True, text=True)
width = int(size.stdout.split()[0])
raw = subprocess.run(["/usr/bin/convert", image, "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
px = lambda xx, yy: tuple(raw[3 * (yy * width + xx):3 * (yy * width + xx) + 3])
def lum(c):
    f = lambda v: v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4
    r, g, b = (v / 255 for v in c)
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b)
def ratio(a, b):
    la, lb = lum(a), lum(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)
if command == "stray":
    import collections
    spans = [tuple(map(int, rows.split(":"))) for rows in sys.argv[7:]]
    pixels = [px(xx, yy) for top, bottom in spans for yy in range(top, bottom) for xx in range(x, x + w)]
    ground = collections.Counter(pixels).most_common(1)[0][0]
    print(sum(1 for p in pixels if ratio(p, ground) > 1.25))
else:
    ground = tuple(int(sys.argv[7][i:i + 2], 16) for i in (0, 2, 4))
    ink = [xx for xx in range(x, x + w) if any(ratio(px(xx, yy), ground) >= 3 for yy in range(y, y + h))]
    print(f"{min(ink)} {max(ink)}" if ink else "none")
EOF_PY
}

# Escape until no dialog named NAME is left (role dialog).
dismiss() {  # name
  DISMISSED="$1"
  key Escape
  until_ok dialog_gone || fail "Escape did not close the dialog '$1'"
}
dialog_gone() { ! a11y find dialog "$DISMISSED" 1 >/dev/null; }

start_window() {  # language
  start a env QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 LANGUAGE="$1" LC_ALL=C.UTF-8 \
    "$BIN/pelvane-ui-window-host"
}
start_window en
WINDOW_PID=$LAST_PID
start b "$BIN/pelvane-uitool" engine --discovery host --locale en_US
wait_x_ready a "$WINDOW_PID" start_window en
READY_A="$(wait_line a '^ready ')"; READY_B="$(wait_line b '^ready ')"
A_ID="$(field "$READY_A" device_id)"; A_PORT="$(field "$READY_A" port)"; WIN="$(field "$READY_A" window)"
B_ID="$(field "$READY_B" device_id)"; B_PORT="$(field "$READY_B" port)"
ask b "rename Bob" '^result ' >/dev/null
caps='["tls","blake3","files-v1","platform-linux"]'
discover() {  # to, instance, id, name, port
  say "$1" "discover {\"type\":\"resolved\",\"instance\":\"$2\",\"id\":\"$3\",\"name\":\"$4\",\"addresses\":[\"$ADDR:$5\"],\"capabilities\":$caps}"
}
discover a bob "$B_ID" Bob "$B_PORT"
discover b alice "$A_ID" Alice "$A_PORT"
knows() { ask "$1" "$2" "^$2 " | grep -q "devices=$3"; }
until_ok knows a status "$B_ID" || fail "the window never saw the peer"
until_ok knows b snapshot "$A_ID" || fail "the peer never saw the window"
window_origin

# ---- dark ----
echo dark >&6
dark_page() { grab dark.png; [[ "$(pixel "$WORK/dark.png" 120 700)" == 121419 ]]; }
until_ok dark_page || fail "the page never turned dark: $(pixel "$WORK/dark.png" 120 700)"

# A file name of 116 stacked combining marks (above and below the line), offered while the
# Receive tab shows its card under the prompt.
a11y_press press "$(msg receive)" "push button"
MARKS="$("$PY" -c 'print("x" + "\u0301\u0316" * 58, end="")')"
mkdir -p "$WORK/src"
head -c 1500 /dev/urandom >"$WORK/src/$MARKS"
ask b "send $A_ID $WORK/src/$MARKS" '^result ' | grep -q 'result true' || fail "send the marked name"
PROMPT_LINE="$(a11y_find dialog "$MARKS")"
key Tab
on_accept() { [[ "$(a11y focused || true)" == "push button|$(msg accept)|"* ]]; }
until_ok on_accept || fail "Tab did not reach the prompt's accept button"
measure prompt

# The marks stay in their title's box: the rows next to it show only the surface, in the
# prompt and on the Receive tab's card under it (the columns left of the prompt).
dump
read -r PX PY_ PW PH <<<"$(window_box "$PROMPT_LINE")"
read -r TX TY TW TH <<<"$(window_box "$(grep -F "heading|$MARKS|" "$WORK/dump.txt" | grep -m1 showing)")"
[[ -n "${TH:-}" ]] || fail "no heading in the prompt"
STRAY="$(pixels stray "$WORK/look-prompt.png" "$TX" "$TY" "$TW" "$TH" "$((TY - 6)):$TY" "$((TY + TH)):$((TY + TH + 6))")"
[[ "$STRAY" == 0 ]] || fail "the prompt's title draws $STRAY pixels outside its box"
CARD_LINE="$(grep -F "label|$MARKS|" "$WORK/dump.txt" | grep -m1 showing)"
read -r CX CY CW CH <<<"$(window_box "$CARD_LINE")"
[[ -n "${CH:-}" ]] || fail "no title on the offer's card"
CW=$((PX - CX < CW ? PX - CX : CW))
((CW >= 8)) || fail "the card's title lies under the prompt (card at $CX, prompt at $PX)"
STRAY="$(pixels stray "$WORK/look-prompt.png" "$CX" "$CY" "$CW" "$CH" "$((CY - 6)):$CY" "$((CY + CH)):$((CY + CH + 3))")"
[[ "$STRAY" == 0 ]] || fail "the card's title draws $STRAY pixels outside its box"

# ---- the other dialogs, each measured in dark ----
# Accepting opens the details page; the transfer ends with its completion sheet.
key space
SHEET="$(msg transferCompletedTitle)"
a11y_find dialog "$SHEET" >/dev/null
on_done() { [[ "$(a11y focused || true)" == "push button|$(msg transferDetailsDone)|"* ]]; }
until_ok on_done || fail "the sheet has not the focus on Done"
measure sheet
dismiss "$SHEET"
details_open() {
  local before; before="$(wc -l <"$WORK/a.out")"
  ask a items '^status |^item ' >/dev/null
  ask a status '^status ' >/dev/null
  tail -n +"$((before + 1))" "$WORK/a.out" | grep -Eq '^item +[^ ]+ transfer-details-[^ ]+ visible=1'
}
details_gone() { ! details_open; }
key Escape
until_ok details_gone || fail "Escape did not close the details page"

# Opens a dialog by pressing a control and moves the focus into it (a focus mark to measure).
open_dialog() {  # dialog name, press arguments...
  local name="$1"; shift
  a11y_press press "$@"
  a11y_find dialog "$name" >/dev/null
  key Tab
}
open_dialog "$(msg clearRecordsTitle)" "$(msg clearRecords)" "push button"
measure clear-records
dismiss "$(msg clearRecordsTitle)"

a11y_press press "$(msg thisDeviceDetails)" "push button"
a11y_find "push button" "$(msg thisDeviceInfo)" >/dev/null
key Tab
measure connection-mine
a11y_press press "$(msg addDevice)" "push button"
field_shown() { dump; grep -F "text|$(msg fallbackConnectionInput)|" "$WORK/dump.txt" | grep -q showing; }
until_ok field_shown || fail "no address field"
read -r FX FY FW FH <<<"$(window_box "$(grep -F -m1 "text|$(msg fallbackConnectionInput)|" "$WORK/dump.txt")")"
xdotool mousemove --window "$WIN" $((FX + FW / 2)) $((FY + FH / 2)) click 1
xdotool type --delay 20 "10.0.0.9:4000"
measure connection-add
key Escape
mine_gone() { ! a11y find "push button" "$(msg thisDeviceInfo)" 1 >/dev/null; }
until_ok mine_gone || fail "Escape did not close the connection dialog"

a11y_press press "$(msg send)" "push button"
open_dialog "$(msg textTransfer)" "$(msg textTransfer)" "push button"
xdotool type --delay 20 "hello dark"
measure text-entry
a11y_press press-in dialog "$(msg textTransfer)" "$(msg save)"
selected() { ask a status '^status ' | grep -q 'selection=1'; }
until_ok selected || fail "the typed text was not selected"
a11y_press press "$(msg send)" "push button" "Send to Bob"
OFFER="$(wait_line b '^event incoming offer ')"
ask b "decide $(awk '{print $4}' <<<"$OFFER") accept" '^result ' | grep -q 'result true' || fail "accept the text"
sent() { ask a status '^status ' | grep -Eq 'transfers=[^ ]*outgoing-[0-9]+:completed'; }
until_ok sent || fail "the text was not sent"
card_shown() { dump; grep -q '^label|hello dark|' "$WORK/dump.txt"; }
until_ok card_shown || fail "no card for the sent text"
read -r CX CY CW CH <<<"$(window_box "$(grep -m1 '^label|hello dark|' "$WORK/dump.txt")")"
xdotool mousemove --window "$WIN" $((CX + CW / 2)) $((CY + CH / 2)) click 1
a11y_find dialog "$(msg textTransfer)" >/dev/null
key Tab
measure text-content
dismiss "$(msg textTransfer)"

a11y_press press "$(msg showDeviceDetails)" "push button"
open_dialog "$(msg editDeviceRemark)" "$(msg editDeviceRemark)" "push button"
xdotool type --delay 20 "Desk"
measure remark
dismiss "$(msg editDeviceRemark)"

a11y_press press "$(msg settings)" "push button"
open_dialog "$(msg editDeviceName)" "$(msg deviceName)" "push button"
measure device-name
dismiss "$(msg editDeviceName)"
open_dialog "$(msg conflictPolicySetting)" "$(msg conflictPolicySetting)" "push button"
measure conflict-policy
dismiss "$(msg conflictPolicySetting)"
open_dialog "$(msg screenshotHotkey)" "$(msg screenshotHotkey)" "push button"
measure hotkey
dismiss "$(msg screenshotHotkey)"
open_dialog "$(msg liveDiagnostics)" "$(msg liveDiagnostics)" "push button"
measure diagnostics
dismiss "$(msg liveDiagnostics)"
a11y_press press "$(msg send)" "push button"
open_dialog "$(msg installOtherDevices)" "$(msg installOtherDevices)" "push button"
measure install
dismiss "$(msg installOtherDevices)"
((${#CONTRAST_FAILED[@]} == 0)) || fail "dialogs under the contrast floors in dark: ${CONTRAST_FAILED[*]}"

# ---- Arabic: section titles at the leading (right) edge ----
say a quit
wait "$WINDOW_PID" 2>/dev/null || true
echo light >&6
start_window ar
WINDOW_PID=$LAST_PID
wait_x_ready a "$WINDOW_PID" start_window ar
WINDOW_PID=$LAST_PID
MSG_LANG=ar
WIN="$(field "$(grep -m1 '^ready ' "$WORK/a.out")" window)"
window_origin
nav_shown() { dump; grep -q '^page tab list|' "$WORK/dump.txt"; }
until_ok nav_shown || fail "no side navigation in Arabic"
read -r NX _ _ _ <<<"$(window_box "$(grep -m1 '^page tab list|' "$WORK/dump.txt")")"
((NX > 550)) || fail "the Arabic side navigation is not on the right ($NX)"
# Each heading's text, within its own box, ends within 40 pixels of the content's right edge
# (the navigation's left edge less the 24-pixel margin) and does not reach the middle.
shown_heading() { dump; grep -F "heading|$HEADING|" "$WORK/dump.txt" | grep -q showing; }
heading_ink() {  # tab: grabs the tab and finds the heading's text; true when at the right edge
  grab "arabic-$1.png"
  local hx hy hw hh
  read -r hx hy hw hh <<<"$(window_box "$(grep -F "heading|$HEADING|" "$WORK/dump.txt" | grep -m1 showing)")"
  INK="$(pixels ink "$WORK/arabic-$1.png" "$hx" "$hy" "$hw" "$hh" F6F7F9)"
  local left right
  read -r left right <<<"$INK"
  [[ "$INK" != none ]] && ((right >= NX - 24 - 40 && left > NX / 2))
}
heading_at_right() {  # tab, heading
  a11y_press press "$(msg "$1")" "push button"
  HEADING="$(msg "$2")"
  until_ok shown_heading || fail "no heading '$HEADING' on the Arabic $1 tab"
  until_ok heading_ink "$1" || fail "the Arabic heading '$2' is drawn at ${INK/ /..}, not at the right edge (before $((NX - 24)))"
  echo "heading $2: ${INK/ /..} (content edge $((NX - 24)))"
}
heading_at_right receive receiveRecords
heading_at_right send nearbyDevices
heading_at_right send sendRecords
# The Settings tab and a dialog in Arabic, for whoever looks at the kept screenshots.
a11y_press press "$(msg settings)" "push button"
a11y_find "push button" "$(msg conflictPolicySetting)" >/dev/null
grab arabic-settings.png
open_dialog "$(msg conflictPolicySetting)" "$(msg conflictPolicySetting)" "push button"
opened_shapes arabic-conflict-policy
grab arabic-conflict-policy.png
say a quit; say b quit
echo "PASS"

#!/usr/bin/env bash
# The window end to end under Xvfb: a private session bus (dbus-run-session) with the
# accessibility bus, a fake settings portal and a fake notification server; the window
# (pelvane-ui-window-host, the real engine) and a second engine (pelvane-uitool engine) in a
# network namespace with a private address. Receives a file through the prompt with the
# keyboard, sends a typed text, answers two offers one after the other, reads the whole of a long
# file name, shows a hostile peer name literally, and checks the colours of both appearances and
# the Arabic layout. Over AT-SPI, disabled buttons read disabled, every text of the connection
# dialog's own tab is reachable, the record menu's button says what it does, and the in-app web
# page is a dialog named by its title.
# usage: session_test.sh BIN_DIR
set -euo pipefail
BIN="$(cd "$1" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
# shellcheck source=session_lib.sh
source "$HERE/session_lib.sh"
session_enter "pvwin$$" 10.218.0.1 "$0"

# ---- inside the namespace and the private session bus ----
ADDR=10.218.0.1
session_desktop
# Anything that fetched the remote image of a hostile name would connect here.
"$PY" -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 9)); s.listen(8); print("listening", flush=True)
while True:
    c, _ = s.accept(); print("connection", flush=True); c.close()
' >"$WORK/port9.out" 2>&1 &
PIDS+=($!)
wait_started portal notify port9

start_window() {  # language
  mkdir -p "$WORK/a/downloads"
  rm -f "$WORK/a.in" && mkfifo "$WORK/a.in"
  QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 LANGUAGE="$1" LC_ALL=C.UTF-8 \
    "$BIN/pelvane-ui-window-host" --support "$WORK/a/support" --downloads "$WORK/a/downloads" \
    <"$WORK/a.in" >"$WORK/a.out" 2>"$WORK/a.err" &
  WINDOW_PID=$!
  LAST_PID=$WINDOW_PID
  PIDS+=($WINDOW_PID)
  local fd
  exec {fd}>"$WORK/a.in"
  IN[a]=$fd
}
start_engine() {
  mkdir -p "$WORK/b/downloads"
  mkfifo "$WORK/b.in"
  "$BIN/pelvane-uitool" engine --support "$WORK/b/support" --downloads "$WORK/b/downloads" \
    --discovery host --locale en_US <"$WORK/b.in" >"$WORK/b.out" 2>"$WORK/b.err" &
  PIDS+=($!)
  local fd
  exec {fd}>"$WORK/b.in"
  IN[b]=$fd
}
wait_status() {  # pattern over the window's status line
  local end=$((SECONDS + WAIT_S))
  while ((SECONDS < end)); do
    ask a status '^status ' | grep -Eq -- "$1" && return 0
    sleep 0.1
  done
  fail "the window's status never matched /$1/"
}
wait_snapshot() {  # pattern over the engine's snapshot line
  local end=$((SECONDS + WAIT_S))
  while ((SECONDS < end)); do
    ask b snapshot '^snapshot ' | grep -Eq -- "$1" && return 0
    sleep 0.1
  done
  fail "the engine's snapshot never matched /$1/"
}
# Tries a command until it succeeds or time is up.
dump_until() {  # a condition over $WORK/dump.txt, tried on fresh dumps until it holds or time is up
  local end=$((SECONDS + WAIT_S))
  while ((SECONDS < end)); do dump; eval "$1" && return 0; sleep 0.2; done
  return 1
}
a11y_find() { a11y find "$1" "$2" "$WAIT_S" >/dev/null || { dump; fail "no accessible $1 '$2'"; }; }
pixel() {  # image x y -> RRGGBB
  /usr/bin/convert "$1" -format "%[hex:u.p{$2,$3}]" info: | cut -c1-6
}
grab() { ask a "grab $WORK/$1" '^grabbed ' >/dev/null; }
# Accepting an offer opens the transfer's details page (with its completion sheet when it
# watched the transfer end): waits for it; Escape leaves the sheet, then the page.
details_open() {
  local before; before="$(wc -l <"$WORK/a.out")"
  say a items
  ask a status '^status ' >/dev/null  # answered after the whole tree
  tail -n +"$((before + 1))" "$WORK/a.out" | grep -Eq '^item +[^ ]+ transfer-details-[^ ]+ visible=1'
}
close_details() {
  local end=$((SECONDS + WAIT_S)) closed=0
  while ((SECONDS < end)); do details_open && break; sleep 0.2; done
  details_open || fail "accepting did not open the details page"
  # Closed means gone on three looks in a row.
  while ((SECONDS < end)); do
    if details_open; then
      closed=0
      xdotool windowfocus --sync "$WIN" 2>/dev/null || true
      xdotool key Escape
      local turn=$((SECONDS + 3))
      while ((SECONDS < turn)) && details_open; do sleep 0.1; done
    else
      closed=$((closed + 1))
      ((closed >= 3)) && return 0
      sleep 0.2
    fi
  done
  fail "Escape did not close the details page"
}
# The page background in the side navigation's empty part, grabbed again until it shows the
# colour or time is up (a switch animates over frames that may come late on a loaded machine).
BG_X=120 BG_Y=700
wait_background() {  # file, RRGGBB
  local end=$((SECONDS + WAIT_S))
  while ((SECONDS < end)); do
    grab "$1"
    [[ "$(pixel "$WORK/$1" $BG_X $BG_Y)" == "$2" ]] && return 0
    sleep 0.2
  done
  fail "the background in $1 is $(pixel "$WORK/$1" $BG_X $BG_Y), not $2"
}

start_window en
start_engine
wait_x_ready a "$WINDOW_PID" start_window en
WINDOW_PID=$LAST_PID
READY_A="$(wait_line a '^ready ')"; READY_B="$(wait_line b '^ready ')"
A_ID="$(field "$READY_A" device_id)"; A_PORT="$(field "$READY_A" port)"; WIN="$(field "$READY_A" window)"
B_ID="$(field "$READY_B" device_id)"; B_PORT="$(field "$READY_B" port)"
wait_line a '^host pelvane/desktop setWindowTitle \{"title":"Pelvane"\}' >/dev/null
ask b "rename Bob" '^result ' >/dev/null

caps='["tls","blake3","files-v1","platform-linux"]'
discover() {  # to, instance, id, name (JSON-escaped), port
  say "$1" "discover {\"type\":\"resolved\",\"instance\":\"$2\",\"id\":\"$3\",\"name\":\"$4\",\"addresses\":[\"$ADDR:$5\"],\"capabilities\":$caps}"
}
discover a bob "$B_ID" Bob "$B_PORT"
discover b alice "$A_ID" Alice "$A_PORT"
wait_status "devices=$B_ID "
wait_snapshot "devices=$A_ID "
a11y_find "push button" "Send" 10
# Nothing is selected: the device card's Send reads disabled.
until_ok disabled_state "push button" Send "$("$BIN/pelvane-uitool" msg en selectFilesFirst)" ||
  { dump; fail "the device card's Send reads enabled with nothing selected"; }

# ---- the connection dialog's own tab: every text it shows, its address among them ----
a11y_press press "$("$BIN/pelvane-uitool" msg en thisDeviceDetails)" "push button"
reachable this-device-tab-content "the connection dialog's own tab" "$ADDR:"
xdotool windowfocus --sync "$WIN" 2>/dev/null || true
xdotool key Escape
dialog_gone() { [[ "$(ask a "texts this-device-tab-content" '^texts [0-9]+$')" == "texts 0" ]]; }
until_ok dialog_gone || fail "Escape did not close the connection dialog"

# ---- light appearance: the page background ----
wait_background light.png F6F7F9

# ---- receive: the prompt is a dialog named by the file; Tab and Space accept it ----
mkdir -p "$WORK/src"
head -c 300000 /dev/urandom >"$WORK/src/one.bin"
head -c 2000 /dev/urandom >"$WORK/src/two.bin"
head -c 3000 /dev/urandom >"$WORK/src/three.bin"
ask b "send $A_ID $WORK/src/one.bin" '^result ' | grep -q 'result true' || fail "send one.bin"
a11y_find dialog one.bin 20
FOCUS="$(a11y focused || true)"
[[ "$FOCUS" != "push button|"* ]] || fail "the prompt opened with the focus on a button: $FOCUS"
xdotool windowfocus --sync "$WIN" 2>/dev/null || true
xdotool key Tab
end=$((SECONDS + WAIT_S))
while ((SECONDS < end)); do
  FOCUS="$(a11y focused || true)"
  [[ "$FOCUS" == "push button|Receive|"* ]] && break
  sleep 0.2
done
[[ "$FOCUS" == "push button|Receive|"* ]] || fail "the first Tab did not reach the accept button: $FOCUS"
xdotool key space
wait_line b '^event completed ' >/dev/null
close_details
end=$((SECONDS + WAIT_S)); while ((SECONDS < end)); do cmp -s "$WORK/src/one.bin" "$WORK/a/downloads/Pelvane/one.bin" && break; sleep 0.1; done
cmp -s "$WORK/src/one.bin" "$WORK/a/downloads/Pelvane/one.bin" || fail "the received file differs"
wait_status 'transfers=incoming-[0-9]+:completed'
ask a "status" '^status ' | grep -q 'tab=0' || fail "accepting from the prompt did not select the Receive tab"
stats_pattern='^label\|[0-9][0-9.,]* (B|KB|MB)  ·  [0-9.]+(ms|s)( [0-9]+s)?( [0-9]+s)?  ·  [0-9][0-9.,]* (B|KB|MB)/s(  ·  .*)?\|'
dump_until 'grep -Eq "$stats_pattern" "$WORK/dump.txt"' || true
grep -Eq "$stats_pattern" "$WORK/dump.txt" || fail "the received card does not read size · duration · rate"

# ---- send a typed text ----
a11y_press press "Send" "push button" -
a11y_press press "Text" "push button"
a11y_find dialog Text 10
until_ok disabled_state "push button" Save - || { dump; fail "the text dialog's Save reads enabled with no text"; }
sleep 0.3
xdotool type --delay 20 "hello from the window"
until_ok enabled_state "push button" Save - || { dump; fail "the text dialog's Save reads disabled with a text"; }
a11y_press press-in dialog Text Save
wait_status 'selection=1'
a11y_press press "Send" "push button" "Send to Bob"
OFFER="$(wait_line b '^event incoming offer ')"
TEXT_IN="$(awk '{print $4}' <<<"$OFFER")"
ask b "decide $TEXT_IN accept" '^result ' | grep -q 'result true' || fail "accept the text"
wait_status 'transfers=outgoing-[0-9]+:completed'
dump_until 'grep -Eq "$stats_pattern" "$WORK/dump.txt" && grep -q "^label|hello from the windo" "$WORK/dump.txt"' || true
grep -q '^label|hello from the windo' "$WORK/dump.txt" || fail "the sent text's card"

# ---- two offers: prompted one after the other ----
ask b "send $A_ID $WORK/src/two.bin" '^result ' | grep -q 'result true' || fail "send two.bin"
ask b "send $A_ID $WORK/src/three.bin" '^result ' | grep -q 'result true' || fail "send three.bin"
a11y_find dialog two.bin 20
a11y find dialog three.bin 1 >/dev/null && fail "two prompts at once"
a11y_press press-in dialog two.bin Receive
a11y_find dialog three.bin 20
a11y_press press-in dialog three.bin Reject
wait_count b '^event completed ' 3
wait_count b '^event failed ' 1
close_details

# ---- a long file name: the prompt and the card read it whole; the menu says what it does ----
LONG="$(printf 'L%.0s' $(seq 200))-the-name-end.bin"  # 217 characters, shown shortened
head -c 5000 /dev/urandom >"$WORK/src/$LONG"
ask b "send $A_ID $WORK/src/$LONG" '^result ' | grep -q 'result true' || fail "send the long name"
a11y_find dialog "$LONG" 20
a11y_press press-in dialog "$LONG" Receive
wait_count b '^event completed ' 4
close_details
dump_until 'grep -qF "label|$LONG|" "$WORK/dump.txt"' || true
grep -qF "label|$LONG|" "$WORK/dump.txt" || fail "the received card does not read the whole name"
a11y_find "push button" "$("$BIN/pelvane-uitool" msg en moreActions)"

# ---- a hostile peer name shows literally and fetches nothing ----
# (a device not yet verified: a verified one keeps the name it authenticated with)
HOSTILE='<b>x</b><img src=http://127.0.0.1:9/>'
EVIL_ID="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
discover a evil "$EVIL_ID" "$HOSTILE" 1
a11y_press press "Send" "push button" -
dump_until 'grep -qF "label|$HOSTILE|" "$WORK/dump.txt"' || true
grep -qF "label|$HOSTILE|" "$WORK/dump.txt" || fail "the device card does not show the name literally"
grab hostile.png
sleep 1
grep -q connection "$WORK/port9.out" && fail "something connected to port 9"
grep -q '"summary": "Incoming transfer", "body": "Bob wants to send 1 file. Open to respond."' "$WORK/notifications.log" \
  || fail "the offer's notification"

# ---- the filled send button in the brand colour, then the dark appearance ----
say a "drop $WORK/src/one.bin"
wait_status 'selection=1'
SEND_LINE="$(a11y find "push button" Send 10 >/dev/null; a11y dump | grep -E '^push button\|Send\|Send to ' | head -1)"
IFS=, read -r SX SY SW SH <<<"$(cut -d'|' -f5 <<<"$SEND_LINE")"
[[ -n "${SX:-}" ]] || { dump; fail "no send button with a target"; }
WX="$(xdotool getwindowgeometry "$WIN" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1/p')"
WY="$(xdotool getwindowgeometry "$WIN" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\2/p')"
BX=$((SX - ${WX:-0} + 8)); BY=$((SY - ${WY:-0} + SH / 2))
end=$((SECONDS + WAIT_S))
while ((SECONDS < end)); do
  grab filled.png
  [[ "$(pixel "$WORK/filled.png" "$BX" "$BY")" == 3B7CF6 ]] && break
  sleep 0.2
done
[[ "$(pixel "$WORK/filled.png" "$BX" "$BY")" == 3B7CF6 ]] || fail "the send button is $(pixel "$WORK/filled.png" "$BX" "$BY") at $BX,$BY"
echo dark >&6
wait_background dark.png 121419

# ---- Arabic: the layout is mirrored ----
say a quit
wait "$WINDOW_PID" 2>/dev/null || true
echo light >&6
start_window ar
wait_x_ready a "$WINDOW_PID" start_window ar
WINDOW_PID=$LAST_PID
dump_until 'grep -q "^page tab list|" "$WORK/dump.txt"' || true
NAV="$(grep -m1 '^page tab list|' "$WORK/dump.txt" | cut -d'|' -f5)"
NAV_X="${NAV%%,*}"
[[ -n "$NAV_X" && "$NAV_X" -gt 550 ]] || fail "the Arabic side navigation is not on the right ($NAV)"
grab arabic.png

# ---- the program itself: pelvane shows this window over the real engine ----
say a quit
wait "$WINDOW_PID" 2>/dev/null || true
mkdir -p "$WORK/p/support" "$WORK/p/downloads"
# (As root the web page's engine runs without its sandbox, as the web tests run it.)
PELVANE_SUPPORT_DIR="$WORK/p/support" PELVANE_DOWNLOADS_DIR="$WORK/p/downloads" QT_QPA_PLATFORM=xcb \
  QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 LANGUAGE=en LC_ALL=C.UTF-8 QTWEBENGINE_DISABLE_SANDBOX=1 \
  QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --disable-dev-shm-usage" "$BIN/pelvane" >"$WORK/p.out" 2>"$WORK/p.err" &
PIDS+=($!)
PELVANE_A11Y_APP=Pelvane a11y_find "push button" Files
end=$((SECONDS + WAIT_S))
while ((SECONDS < end)); do [[ -s "$WORK/p/support/device.identity" ]] && break; sleep 0.2; done
[[ -s "$WORK/p/support/device.identity" ]] || fail "pelvane's engine did not start"
# The in-app web page is a dialog named by its title.
GUIDE="$("$BIN/pelvane-uitool" msg en userHelp)"
PELVANE_A11Y_APP=Pelvane a11y_press press "$("$BIN/pelvane-uitool" msg en settings)" "push button"
PELVANE_A11Y_APP=Pelvane a11y_press press "$GUIDE" "push button"
PELVANE_A11Y_APP=Pelvane a11y_find dialog "$GUIDE"
echo "PASS"

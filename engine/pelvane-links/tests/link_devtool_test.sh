#!/usr/bin/env bash
# link build / link parse across two identities, and probe against a live engine listener.
set -euo pipefail
source "$(dirname "$0")/../../testing/devtool_listener.sh" "$1"

expect() {  # expected exit code, expected output (exact), command arguments...
  local rc_want="$1" want="$2"; shift 2
  local out rc=0
  out="$("$DEVTOOL" "$@")" || rc=$?
  [[ "$rc" == "$rc_want" ]] || fail "$* exited $rc: $out"
  [[ "$out" == "$want" ]] || fail "$* printed '$out', expected '$want'"
}

mkdir -p "$WORK/a" "$WORK/b"
A_ID="$("$DEVTOOL" identity "$WORK/a")"
B_ID="$("$DEVTOOL" identity "$WORK/b")"

# A connect link of a's identity parses back to a's identity and the given addresses.
LINK="$("$DEVTOOL" link build "$WORK/a" --addresses "192.0.2.7:7000,[2001:db8::7]:7000,192.0.2.7:7000")"
[[ "$LINK" == https://*/connect/#1/* ]] || fail "link form: $LINK"
NOW="$(date +%s)"
OUT="$("$DEVTOOL" link parse "$LINK" --now "$NOW")" || fail "parse: $OUT"
[[ "$OUT" =~ ^expiry=([0-9]+)\ device_id=$A_ID\ public_key=[0-9a-f]{64}\ nonce=[0-9a-f]{32}\ addresses=192\.0\.2\.7:7000,\[2001:db8::7\]:7000$ ]] \
  || fail "parse printed '$OUT'"
EXPIRY="${BASH_REMATCH[1]}"
(( EXPIRY >= NOW + 299 && EXPIRY <= NOW + 301 )) || fail "expiry $EXPIRY is not 300 s after $NOW"

# The scheme form and a fully escaped https form parse the same.
REST="${LINK#*#}"
expect 0 "$OUT" link parse "pelvane://connect/$REST" --now "$NOW"
expect 0 "$OUT" link parse "${LINK%%#*}#${REST//\//%2F}" --now "$NOW"

# Expiry and lifetime against the clock given to parse.
expect 1 "failed code=connection.qr_expired" link parse "$LINK" --now "$EXPIRY"
expect 1 "failed code=connection.qr_lifetime" link parse "$LINK" --now "$(( EXPIRY - 601 ))"
expect 0 "$OUT" link parse "$LINK" --now "$(( EXPIRY - 600 ))"

# Links signed elsewhere: b's signature over a's identity is tampered; a's id with b's key mismatches.
B_LINK="$("$DEVTOOL" link build "$WORK/b" --addresses "192.0.2.9:7000")"
B_SIG="${B_LINK##*/}"
A_BODY="${LINK%/*}"
expect 1 "failed code=connection.qr_tampered" link parse "$A_BODY/$B_SIG" --now "$NOW"
B_PARSED="$("$DEVTOOL" link parse "$B_LINK" --now "$NOW")" || fail "b's link: $B_PARSED"
[[ "$B_PARSED" == *"device_id=$B_ID "* ]] || fail "b's link names '$B_PARSED'"
B_KEY="$(sed -n 's/.* public_key=\([0-9a-f]*\) .*/\1/p' <<< "$B_PARSED")"
A_KEY="$(sed -n 's/.* public_key=\([0-9a-f]*\) .*/\1/p' <<< "$OUT")"
expect 1 "failed code=connection.identity_mismatch" link parse "${LINK/$A_KEY/$B_KEY}" --now "$NOW"

# Refusals with their codes and fields.
expect 1 "failed code=connection.qr_scheme" link parse "https://example.com/connect/#$REST" --now "$NOW"
expect 1 "failed code=connection.qr_too_large" link parse "$(printf 'x%.0s' $(seq 2049))" --now "$NOW"
expect 1 "failed code=connection.qr_invalid_field field=payload" link parse "${LINK%%#*}#%G1" --now "$NOW"
expect 1 "failed code=connection.qr_invalid_field field=payload" link parse "$LINK/" --now "$NOW"
expect 1 "failed code=connection.qr_version" link parse "pelvane://connect/2/${REST#*/}" --now "$NOW"
expect 1 "failed code=connection.qr_invalid_field field=nonce" \
  link parse "$(sed 's|/[0-9a-f]\{32\}/|/00/|' <<< "$LINK")" --now "$NOW"
expect 1 "failed code=connection.qr_invalid_field field=signature" link parse "${LINK%?}" --now "$NOW"
expect 1 "failed code=connection.qr_tampered" link parse "${LINK/192.0.2.7:7000/192.0.2.8:7000}" --now "$NOW"
expect 1 "failed code=connection.qr_scheme" link parse "$LINK" --now "$NOW" --relay

# Build refusals.
expect 1 "failed code=connection.invalid_address" link build "$WORK/a" --addresses ""
expect 1 "failed code=connection.invalid_address" link build "$WORK/a" --addresses "0.0.0.0:7000"
expect 1 "failed code=connection.invalid_address" link build "$WORK/a" --addresses "192.0.2.7"
expect 1 "failed code=connection.qr_expired" link build "$WORK/a" --addresses "192.0.2.7:1" --expires-in 0
expect 1 "failed code=connection.qr_lifetime" link build "$WORK/a" --addresses "192.0.2.7:1" --expires-in 601
expect 1 "failed code=connection.qr_invalid_field" link build "$WORK/a" --addresses "192.0.2.7:1" --join "a/bc"

# Relay links carry the join code.
R_LINK="$("$DEVTOOL" link build "$WORK/b" --addresses "10.0.0.2:7000" --join "ABCD-EFGH" --expires-in 500)"
[[ "$R_LINK" == https://*/relay/#1/* ]] || fail "relay link form: $R_LINK"
R_OUT="$("$DEVTOOL" link parse "$R_LINK" --now "$NOW" --relay)" || fail "relay parse: $R_OUT"
[[ "$R_OUT" == *"device_id=$B_ID "*" addresses=10.0.0.2:7000 join_code=ABCD-EFGH" ]] || fail "relay parse printed '$R_OUT'"
expect 1 "failed code=connection.qr_scheme" link parse "$R_LINK" --now "$NOW"

# Probes: a live engine listener, a port nobody listens on (the listener's, once it is gone).
start_listener b
REFUSED="127.0.0.1:$PORT"
stop_listener
start_listener a
LIVE="127.0.0.1:$PORT"

WANT=$'target=1 reachable=true\ntarget=2 reachable=false\ntarget=3 reachable=true\ntarget=4 reachable=false'
expect 0 "$WANT" probe "$LIVE" "$REFUSED" "$REFUSED,$LIVE" ""
expect 0 "$WANT" probe --once "$LIVE" "$REFUSED" "$REFUSED,$LIVE" ""
TARGETS=(); WANT=""
for i in $(seq 18); do
  if (( i % 2 )); then TARGETS+=("$LIVE"); WANT+="target=$i reachable=true"; else TARGETS+=("$REFUSED"); WANT+="target=$i reachable=false"; fi
  if (( i < 18 )); then WANT+=$'\n'; fi
done
expect 0 "$WANT" probe --once "${TARGETS[@]}"
expect 1 "failed code=connection.invalid_address" probe "localhost:80"

echo "link devtool: all checks passed"

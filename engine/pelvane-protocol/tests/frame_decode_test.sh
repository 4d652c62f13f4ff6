#!/usr/bin/env bash
# pelvane-devtool frame-decode over good and bad frames: output line and exit status.
set -u
devtool="$1"
failures=0

# expect STATUS OUTPUT HEX...
expect() {
  local want_status="$1" want_output="$2"
  shift 2
  local output status
  output=$("$devtool" frame-decode "$@" 2>/dev/null)
  status=$?
  if [[ "$status" != "$want_status" || "$output" != "$want_output" ]]; then
    echo "FAIL frame-decode $*"
    echo "  want [$want_status] $want_output"
    echo "  got  [$status] $output"
    failures=$((failures + 1))
  fi
}

hello="0000007d08011210111111111111111111111111111111111a1022222222222222222222222222222222200152530a20"
hello+="010101010101010101010101010101010101010101010101010101010101010112044465736b1a03746c73222002020202"
hello+="0202020202020202020202020202020202020202020202020202020228013001"
mismatch="${hello:0:86}02${hello:88}"  # message_type 2 with a Hello payload
short_id="0000007c0801120f${hello:16:30}${hello:48}"  # message_id of 15 bytes
heartbeat="0000003208011210111111111111111111111111111111111a1022222222222222222222222222222222"
heartbeat+="20178202070880d095ffbc31"

expect 0 "ok message_type=1 payload=Hello" "$hello"
expect 0 "ok message_type=23 payload=RelayHeartbeat" "$heartbeat"
expect 1 "protocol.message_type_mismatch message_type=2 payload_type=1" "$mismatch"
expect 1 "protocol.invalid_field envelope.message_id has an invalid byte length" "$short_id"
expect 1 "protocol.decode_failed invalid wire type: varint (expected length-delimited); trace Envelope.payload, Hello.device_id; offset 4" \
  "00000006080152020805"
expect 1 "protocol.truncated_frame present=3" "000000"
expect 1 "protocol.truncated_frame announced=10 present=9" "0000000a000000000000000000"
expect 1 "protocol.trailing_frame_bytes announced=10 present=11" "0000000a0000000000000000000000"
expect 1 "protocol.frame_too_large length=1048577 maximum=1048576" "00100001"
expect 1 "protocol.incompatible_version version=0 supported=1" "00000000"
expect 1 "protocol.missing_payload" \
  "0000002808011210111111111111111111111111111111111a10222222222222222222222222222222222001"
expect 1 "invalid_hex HEX must be lower-case hexadecimal of even length" "0000000A"
expect 1 "invalid_hex HEX must be lower-case hexadecimal of even length" "000"

"$devtool" frame-decode >/dev/null 2>&1
[[ $? == 2 ]] || { echo "FAIL frame-decode without HEX is not a usage error"; failures=$((failures + 1)); }
"$devtool" frame-decode 00 00 >/dev/null 2>&1
[[ $? == 2 ]] || { echo "FAIL frame-decode with two arguments is not a usage error"; failures=$((failures + 1)); }

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "frame-decode: all cases passed"

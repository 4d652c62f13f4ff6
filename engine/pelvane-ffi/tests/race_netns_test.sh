#!/usr/bin/env bash
# The candidate race and the send path's silent-route cases inside a network namespace made
# for this run: addresses of several scope classes on its loopback, some of them silent
# (an nftables rule drops every packet to them), engines listening on others, a peer that does
# not speak TLS, and ports that refuse.
set -euo pipefail
DEVTOOL="$1"
SCRIPTED="${SCRIPTED_RECEIVER:?}"
source "$(dirname "$0")/../../testing/netns_single.sh"
for a in 10.77.0.1/32 10.77.0.8/32 10.77.0.9/32 198.51.100.77/32 198.51.100.99/32 169.254.77.1/32; do
  ip -n "$NS" addr add "$a" dev lo
done
for a in fd77::1/128 fd77::9/128 2001:db8:77::1/128 fe80::77/128; do
  ip -n "$NS" addr add "$a" dev lo nodad
done
in_ns nft -f - <<'NFT' || cannot_set_up "nft"
table inet pvrace {
  chain out {
    type filter hook output priority 0;
    ip daddr { 10.77.0.8, 10.77.0.9, 198.51.100.99 } drop
    ip6 daddr fd77::9 drop
  }
}
NFT

# Engines on every address: IPv4 on 47001, IPv6 (and IPv4) on 47002; a peer without TLS on
# 10.77.0.1:47003; nothing listens on 47009.
ip netns exec "$NS" "$DEVTOOL" serve "$WORK/v4" --bind 0.0.0.0 --port 47001 > "$WORK/v4.out" 2>&1 &
ip netns exec "$NS" "$DEVTOOL" serve "$WORK/v6" --bind :: --port 47002 > "$WORK/v6.out" 2>&1 &
ip netns exec "$NS" "$SCRIPTED" "$WORK/plain" not-tls 10.77.0.1:47003 > "$WORK/plain.out" 2>&1 &
for out in v4 v6 plain; do
  for _ in $(seq 100); do grep -q "^listening port=\|^ready port=" "$WORK/$out.out" && break; sleep 0.1; done
  grep -q "^listening port=\|^ready port=" "$WORK/$out.out" || fail "$out did not start: $(cat "$WORK/$out.out")"
done

SILENT0=10.77.0.9:47001; SILENT0B=10.77.0.8:47001; SILENT1='[fd77::9]:47002'; SILENT3=198.51.100.99:47001
LIVE1='[fd77::1]:47002'; LIVE2='[2001:db8:77::1]:47002'; LIVE3=198.51.100.77:47001; LIVE4='[fe80::77%1]:47002'
LIVE5=169.254.77.1:47001
REFUSED=10.77.0.1:47009; NOT_TLS=10.77.0.1:47003

# Every case runs at once; each writes its own output file.
race() { local name="$1"; shift; in_ns "$DEVTOOL" race "$WORK/client-$name" "$@" > "$WORK/$name.out" 2>&1 || true; }
race stagger "$SILENT0,$SILENT0B,$LIVE1,$LIVE3" & PIDS+=($!)
race two_groups "$SILENT0,$SILENT1,$LIVE3" & PIDS+=($!)
race link_local "$SILENT3,$LIVE4,$LIVE5" & PIDS+=($!)
race refused_first "$REFUSED,$LIVE2" & PIDS+=($!)
race all_silent "$SILENT0,$SILENT1" & PIDS+=($!)
race tls_dominates "$REFUSED,$NOT_TLS,10.77.0.1:47008" & PIDS+=($!)
TEN="$(for p in $(seq 47100 47109); do printf '10.77.0.1:%s,' "$p"; done)"
race ten "${TEN%,}" & PIDS+=($!)
race none "" & PIDS+=($!)
in_ns "$DEVTOOL" send-connect "$WORK/send-silent" --key "$(printf '%032d' 7)" --route "$SILENT0,$SILENT3" \
  > "$WORK/send_silent.out" 2>&1 & PIDS+=($!)
in_ns "$DEVTOOL" send-connect "$WORK/send-relay" --key relay-peer --route "$SILENT0" --relay local \
  --expect "$(printf '%064d' 5)" > "$WORK/send_relay.out" 2>&1 & PIDS+=($!)
for pid in "${PIDS[@]}"; do wait "$pid" || true; done

result() { grep -E '^(connected|failed) ' "$WORK/$1.out" || fail "$1 printed no result: $(cat "$WORK/$1.out")"; }
expect_connected() {  # case, position, least elapsed ms, most elapsed ms
  local line; line="$(result "$1")"
  [[ "$line" =~ ^connected\ position=$2\ address=.*\ elapsed_ms=([0-9]+)$ ]] || fail "$1: '$line', expected position $2"
  local ms="${BASH_REMATCH[1]}"
  (( ms >= $3 && ms < $4 )) || fail "$1: won after $ms ms, expected within [$3, $4)"
}

# The second group starts 250 ms after the first, the third 250 ms after the second; a
# group never waits for the 10 s connect limit of a silent one.
expect_connected stagger 3 250 10000
expect_connected two_groups 3 500 10000
expect_connected link_local 2 250 10000
# A refusal starts the next group without waiting for its turn.
expect_connected refused_first 2 0 250

[[ "$(result all_silent)" == "failed code=connection.peer_unreachable stage=connection route_refused=true all_timed_out=true causes=c1=timeout,c2=timeout" ]] \
  || fail "all_silent: $(cat "$WORK/all_silent.out")"
grep -q "^Candidate 2 (IPv6): transport.timeout; operation=tcp_connect; timeout_ms=10000$" "$WORK/all_silent.out" \
  || fail "all_silent details: $(cat "$WORK/all_silent.out")"
[[ "$(result tls_dominates)" == "failed code=transport.tls_handshake stage=tls_handshake route_refused=false all_timed_out=false causes=c1=ConnectionRefused,c2=tls,c3=ConnectionRefused" ]] \
  || fail "tls_dominates: $(cat "$WORK/tls_dominates.out")"
[[ "$(result ten)" == "failed code=connection.peer_unreachable stage=connection route_refused=true all_timed_out=false causes=c1=ConnectionRefused,c2=ConnectionRefused,c3=ConnectionRefused,c4=ConnectionRefused,c5=ConnectionRefused,c6=ConnectionRefused,c7=ConnectionRefused,c8=ConnectionRefused" ]] \
  || fail "ten: $(cat "$WORK/ten.out")"
grep -q "^All 8 connection candidate(s) failed.$" "$WORK/ten.out" || fail "ten: message"
[[ "$(grep -c '^Candidate ' "$WORK/ten.out")" == 8 ]] || fail "ten: detail lines"
[[ "$(result none)" == "failed code=connection.peer_unreachable stage=connection route_refused=false all_timed_out=false causes=none" ]] \
  || fail "none: $(cat "$WORK/none.out")"
grep -q "^No connection candidates were available for this peer.$" "$WORK/none.out" || fail "none: message"

# A send whose candidates all time out stops at the second attempt when the route is the same.
out="$WORK/send_silent.out"
grep -q "SEND initial_retry transfer_id=devtool-send attempt=1 stage=connection code=connection.peer_unreachable causes=c1=timeout,c2=timeout$" "$out" \
  || fail "send_silent attempt 1: $(cat "$out")"
grep -q "SEND initial_retry_stopped transfer_id=devtool-send attempt=2 reason=all_candidates_timed_out$" "$out" \
  || fail "send_silent stop: $(cat "$out")"
[[ "$(grep -c 'SEND route_lookup' "$out")" == 1 ]] || fail "send_silent connected twice: $(cat "$out")"
grep -q "^failed code=connection.peer_unreachable stage=connection$" "$out" || fail "send_silent result: $(cat "$out")"

# Slow candidates with a relay route: the relay is dialled beside the race after 1 s; when
# it fails the race is still awaited, and its causes travel with the relay's failure.
out="$WORK/send_relay.out"
peer_label="$(printf '%012d' 0)"
grep -q "RELAY_ROUTE direct_slow_parallel_relay peer=$peer_label relay=local$" "$out" || fail "send_relay slow: $(cat "$out")"
grep -q "RELAY_ROUTE using_relay peer=$peer_label relay=local$" "$out" || fail "send_relay dial: $(cat "$out")"
grep -q "SEND initial_retry transfer_id=devtool-send attempt=1 stage=relay code=relay.server_disabled causes=c1=timeout$" "$out" \
  || fail "send_relay retry line: $(cat "$out")"
! grep -q "direct_failed_fallback_relay" "$out" || fail "send_relay: fallback after the relay already failed"
grep -q "^failed code=relay.server_disabled stage=relay$" "$out" || fail "send_relay result: $(cat "$out")"
grep -q "^All direct and relay connection candidates failed.$" "$out" || fail "send_relay message"

echo "race in a namespace: all checks passed"

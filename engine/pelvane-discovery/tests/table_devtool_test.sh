#!/usr/bin/env bash
# pelvane-devtool discovery-table: the device table's rules, one case per block of input
# lines with the exact answer expected.
set -euo pipefail
DEVTOOL="$1"
A=00000000000000000000000000000001
B=00000000000000000000000000000002
L=ffffffffffffffffffffffffffffffff
failures=0

check() {  # name, input, expected output
  local got
  got="$(printf '%s\n' "$2" | "$DEVTOOL" discovery-table "$L")"
  if [[ "$got" != "$3" ]]; then
    echo "FAIL: $1"; echo "--- expected:"; echo "$3"; echo "--- got:"; echo "$got"
    failures=$((failures + 1))
  fi
}

check "own observations are ignored" \
"observe 0 me $L 1000 Me tls 10.0.0.9:1" \
"done"

check "capabilities sorted without duplicates; the same data twice reports twice" \
"observe 0 x $A 60000 Alpha tls,blake3,tls 10.0.0.1:7000
observe 0 x $A 60000 Alpha tls,blake3,tls 10.0.0.1:7000" \
"upserted $A name=Alpha caps=blake3,tls addresses=10.0.0.1:7000 lease=60000
done
upserted $A name=Alpha caps=blake3,tls addresses=10.0.0.1:7000 lease=60000
done"

check "an instance moving to another device reports both, in PeerId order" \
"observe 0 x $B 60000 Beta tls 10.0.0.2:7000
observe 0 y $A 60000 Alpha tls 10.0.0.1:7000
observe 5 y $B 60000 Beta2 - 10.0.0.2:7000" \
"upserted $B name=Beta caps=tls addresses=10.0.0.2:7000 lease=60000
done
upserted $A name=Alpha caps=tls addresses=10.0.0.1:7000 lease=60000
done
removed $A
upserted $B name=Beta2 caps=tls addresses=10.0.0.2:7000 lease=60005
done"

check "addresses of an instance are kept while their lease runs and the ports stay" \
"observe 0 i $A 10000 N - 10.0.0.1:7000,10.0.0.2:7000
observe 5000 i $A 10000 N - 10.0.0.1:7000
observe 10000 i $A 10000 N - 10.0.0.1:7000
observe 0 j $B 10000 N - 10.0.0.1:7000,10.0.0.2:7000
observe 1000 j $B 10000 N - 10.0.0.1:7001" \
"upserted $A name=N caps=- addresses=10.0.0.1:7000,10.0.0.2:7000 lease=10000
done
upserted $A name=N caps=- addresses=10.0.0.1:7000,10.0.0.2:7000 lease=15000
done
upserted $A name=N caps=- addresses=10.0.0.1:7000 lease=20000
done
upserted $B name=N caps=- addresses=10.0.0.1:7000,10.0.0.2:7000 lease=10000
done
upserted $B name=N caps=- addresses=10.0.0.1:7001 lease=11000
done"

check "address preference order" \
"observe 0 k $A 60000 N - 169.254.1.1:9,[fe80::1]:9,8.8.8.8:9,[2001:db8::1]:9,[fd00::1]:9,192.168.1.5:9" \
"upserted $A name=N caps=- addresses=192.168.1.5:9,[fd00::1]:9,[2001:db8::1]:9,8.8.8.8:9,[fe80::1]:9,169.254.1.1:9 lease=60000
done"

check "equal leases: the name of the instance that sorts last, addresses in name order; two instances have no single instance" \
"observe 0 b $A 60000 Second - 10.0.0.1:1
observe 0 a $A 60000 First tls 10.0.0.2:1
instance a
list
removed b
instance a" \
"upserted $A name=Second caps=- addresses=10.0.0.1:1 lease=60000
done
upserted $A name=Second caps=tls addresses=10.0.0.2:1,10.0.0.1:1 lease=60000
done
none
done
device $A name=Second caps=tls addresses=10.0.0.2:1,10.0.0.1:1 lease=60000
done
upserted $A name=First caps=tls addresses=10.0.0.2:1 lease=60000
done
device $A name=First caps=tls addresses=10.0.0.2:1 lease=60000
done"

check "expiry at exactly the deadline; renewal never shortens" \
"observe 0 e $A 1000 N - 10.0.0.1:1
observe 0 f $B 5000 N - 10.0.0.2:1
renew $B 1000
renew $B 9000
renew $L 9000
expire 999
expire 1000
list
expire 9000
list" \
"upserted $A name=N caps=- addresses=10.0.0.1:1 lease=1000
done
upserted $B name=N caps=- addresses=10.0.0.2:1 lease=5000
done
true
done
true
done
false
done
done
removed $A
done
device $B name=N caps=- addresses=10.0.0.2:1 lease=9000
done
removed $B
done
none
done"

check "reset and device removal" \
"reset
observe 0 p $B 60000 N - 10.0.0.2:1
observe 0 q $A 60000 N - 10.0.0.1:1
remove-device $B
remove-device $B
reset
removed q" \
"done
upserted $B name=N caps=- addresses=10.0.0.2:1 lease=60000
done
upserted $A name=N caps=- addresses=10.0.0.1:1 lease=60000
done
removed $B
done
done
removed $A
done
done"

check "refusals leave the table as it was" \
"observe 0 t $A 301000 N - 10.0.0.1:1
observe 0 t $A 0 N - 10.0.0.1:1
observe 0 t $A 300000 N a,,b 10.0.0.1:1
observe 0 t $A 1000 N - 127.0.0.1:1
observe 0 t $A 1000 N - 10.0.0.1:0
observe 0 t ABC 1000 N - 10.0.0.1:1
observe 0 t 0000000000000000000000000000000A 1000 N - 10.0.0.1:1
observe 0 t $A 1000 N - not-an-address
bogus
renew $A
list" \
"error discovery.invalid_field observation.ttl
done
error discovery.invalid_field observation.ttl
done
error discovery.invalid_field observation.capabilities
done
error discovery.invalid_field observation.addresses
done
error discovery.invalid_field observation.addresses
done
error discovery.invalid_field txt.id
done
error discovery.invalid_field txt.id
done
error usage -
done
error usage -
done
error usage -
done
none
done"

# A bad local id is refused before any input is read.
out="$("$DEVTOOL" discovery-table nothex </dev/null)" && rc=0 || rc=$?
[[ "$rc" == 1 && "$out" == "error discovery.invalid_field txt.id" ]] || { echo "FAIL: bad local id ($rc): $out"; failures=$((failures + 1)); }

[[ "$failures" == 0 ]] || exit 1
echo "discovery-table: all cases passed"

#!/usr/bin/env bash
# The route signature against a bare getifaddrs, in a network namespace with 50 interfaces that
# are up and addressed (25 veth pairs, each with an IPv4 and a link-local IPv6 address, and a
# default route). As root:
#   bench/host_network.sh build/bin/pelvane-bench-host
set -euo pipefail
program=$(realpath "$1")
ns=pelvane-bench-host-$$
ip netns add "$ns"
trap 'ip netns delete "$ns"' EXIT
run() { ip netns exec "$ns" "$@"; }
run ip link set lo up
for i in $(seq 1 25); do
  run ip link add "ba$i" type veth peer name "bb$i"
  run ip link set "ba$i" up
  run ip link set "bb$i" up
  run ip addr add "10.$i.0.1/24" dev "ba$i"
  run ip addr add "10.$i.0.2/24" dev "bb$i"
done
run ip route add default via 10.1.0.2
# Let the links come up and their link-local addresses appear.
sleep 3
run "$program" --benchmark_filter='routeSignature|getifaddrs' --benchmark_min_time=1

#!/usr/bin/env python3
"""Host discovery with 256 foreign publications: one "renew" cycle (from the call until no
resolve runs) and the longest stall of the probe's main loop meanwhile, against the same loop
idle. Runs the engine tests' namespace harness (as root):
    bench/native_discovery.py build/bin/pelvane-host-probe [ROUNDS]
"""
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "host", "tests"))

from native_test import ALPHA, DiscoveryProbe, Harness  # noqa: E402
from probe_harness import Environment, reply, wait_until  # noqa: E402

FOREIGN = 256


def main():
    program = os.path.realpath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    harness = Harness()
    env = None
    probe = None
    try:
        harness.run("harness_setup")
        env = Environment(display=False)
        probe = DiscoveryProbe(program, harness, "A", env)
        assert reply(probe.call("start", ALPHA)) is None
        wait_until(lambda: probe.stream_events("status"), "ready")
        for i in range(FOREIGN):
            harness.run("spawn_in_ns B avahi-publish-service 'Bench %03d' _pelvane._tcp %d v=1 id=bench%03d "
                        "name=Bench%03d caps=tls port=%d" % (i, 41000 + i, i, i, 41000 + i))
        # The table holds 256 instances: the device itself and 255 of the others.
        wait_until(lambda: (lambda s: len(s["tracked"]) == 256 and not s["resolving"])(probe.state()),
                   "256 tracked instances", timeout=300)
        renew, stall, idle = [], [], []
        for _ in range(rounds):
            line = probe.probe("measureLoop", {"renew": True})
            renew.append(line["renewMs"])
            stall.append(line["maxStallMs"])
            idle.append(probe.probe("measureLoop", {"ms": max(1000, int(line["renewMs"]))})["maxStallMs"])
        print("rounds: %d, tracked: %d" % (rounds, len(probe.state()["tracked"])))
        print("| measure | median ms | max ms |")
        print("|---|---:|---:|")
        print("| renew cycle (256 instances) | %.1f | %.1f |" % (statistics.median(renew), max(renew)))
        print("| longest main-loop stall during renew | %.2f | %.2f |" % (statistics.median(stall), max(stall)))
        print("| longest main-loop stall, idle loop | %.2f | %.2f |" % (statistics.median(idle), max(idle)))
        print("| stall ratio renew / idle | %.1f | |" % (statistics.median(stall) / statistics.median(idle)))
    finally:
        if probe:
            probe.close()
        if env:
            env.close()
        harness.close()


if __name__ == "__main__":
    main()

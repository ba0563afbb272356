#!/bin/sh
# Runs a command where free ports are scarce and contested, to bring out races between picking
# a port and using it: in a private network namespace (no other process on the machine sees
# its ports) with a narrow ephemeral range, beside a grabber that keeps binding port-0 TCP and
# UDP sockets and holding each briefly, as other tests and programs on a busy machine do.
#   scripts/portrace.sh ctest -R 'Recordings|Platform' --repeat until-fail:200 -j 8
# PORTRACE_RANGE: the ephemeral range ("40000 40499"); PORTRACE_HOLD: the longest hold in
# seconds (0.005); PORTRACE_KEEP: sockets held at most at once (150). Needs unshare (user and
# network namespaces) and ip.
set -e
if [ -z "$PORTRACE_INSIDE" ]; then
    PORTRACE_INSIDE=1 exec unshare -rn "$0" "$@"
fi
ip link set lo up multicast on
# Group tests need a multicast route; loopback is the only link here.
ip route add 224.0.0.0/4 dev lo
echo "${PORTRACE_RANGE:-40000 40499}" >/proc/sys/net/ipv4/ip_local_port_range
python3 - "${PORTRACE_HOLD:-0.005}" "${PORTRACE_KEEP:-150}" <<'PY' &
import collections, random, socket, sys, time
hold, keep = float(sys.argv[1]), int(sys.argv[2])
held = collections.deque()
while True:
    now = time.monotonic()
    while held and (held[0][0] < now or len(held) > keep):
        held.popleft()[1].close()
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("127.0.0.1", 0))
            held.append((now + hold * random.random(), s))
        except OSError:
            s.close()
    time.sleep(0.0002)
PY
grabber=$!
trap 'kill $grabber' EXIT
set +e
"$@"

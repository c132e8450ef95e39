#!/usr/bin/env bash
# Benchmark of the TUN forwarding engine in throw-away network namespaces (root),
# with iperf3: upload and download, one and eight streams, MTU 1500 and 9000,
# ours against SOCKS5 directly (Dante, iperf3 under proxychains4) and the engine's
# CPU time per GB; then probes: a UDP flood from new source ports (2,000, 20,000
# and 50,000 a second) beside an upload, a spoofed SYN flood (200 and 50,000 a
# second), SIGTERM with 300 running downloads (ten runs), process and kernel
# memory with 1,000 idle connections, 50 downloads whose client never reads and 50
# uploads whose server stops reading, UDP answers of 1,472, 1,473 and 4,000
# bytes at MTU 1500, answers 7 s after the question while new ports open at 190 a
# second towards many hosts (and what the open associations hold), DNS from a new
# port per query under floods of 500 to 100,000 new ports a second towards one
# host, an upload beside 100,000 tiny or far-offset fragments a second, and churn:
# 32 clients fetching 20 kB over a new connection each, again and again (fetches,
# errors and TIME-WAIT every 10 s, 90 s or --churn-seconds).
# How TCP connections end: SIGTERM with 1,000 running downloads (five runs; how
# each ended, and how many before the SIGTERM), 16
# clients each reconnecting at once from a port of its own 200 times, the same 16
# resetting an endless download 30 times and fetching at once from the same port
# (abort-reconnect: whole fetches, and sockets left in LAST-ACK), and 200
# clients whose FINs cross the server's with 30 % of those lost (and without
# loss: crossing FINs, half-close, sending after the server's FIN).
# UDP over many hosts: DNS from a new port per query under floods of 500 to
# 100,000 new ports a second towards a new host each time or 100 hosts in turn,
# none answered, and what the proxy holds (sessions, Dante's memory) after 10,
# 20 and 30 s of such a flood (udp-spread); the engine's memory under 240,000
# empty datagrams a second and 100,000 of 32 bytes (udp-empty); DNS from a new
# port per query (300, ten a second) from 20 s into a flood of 4,000 ports in
# turn at 500 a second towards hosts that never answer, with the engine under a
# descriptor limit of 16,000, and what the proxy then holds (udp-ports-in-turn),
# and under a flood of 2,000 new ports a second towards 200 hosts that answered
# once (udp-answered-once); with the engine's table at 1,728 (a descriptor limit
# of 11,904), DNS from a new port per query at 20 a second for 40 s beside an
# exchange that talks every 20 s for a minute (its relay ports), answers at once
# and 5 s late beside 2,000 new ports a second towards a new host each time,
# beside a flood at the resolver's address on another port, and answers that all
# take 3 s (udp-queries).
# Floods go only into the bed's device and are bounded in time.
# Prints figures only.
# Usage: bench/tun_engine.sh [--seconds N] [--idle N] [--stop-runs N] [--churn-seconds N] [--rtt MS]
#          [--mtu N] [--only throughput,udp-flood,syn-flood,stop,memory,fragments,udp-pause,udp-dns,
#          fragment-flood,churn,stop-1000,reconnect,abort-reconnect,fin-loss,
#          udp-spread,udp-empty,udp-ports-in-turn,udp-answered-once,udp-queries]
#          [--peer 'COMMAND {dev} {proxy}']
#   --rtt puts a delay line of that round trip between the proxy and the servers;
#   --mtu runs the throughput at that MTU only (else 1500 and 9000);
#   --peer runs another engine the same way in the same run and adds our/peer ratios;
#   {dev} becomes the TUN device's name, {proxy} the SOCKS5 URL and {mtu} the MTU.
set -euo pipefail
cd "$(dirname "$0")/.."
VORN_BUILD_JOBS=${VORN_BUILD_JOBS:-3} bash scripts/build default bench_tun_engine >/dev/null
exec build/bench/bench_tun_engine "$@"

#!/usr/bin/env bash
# Benchmark of the TUN forwarding engine in throw-away network namespaces (root),
# with iperf3: upload and download, one and eight streams, MTU 1500 and 9000,
# ours against SOCKS5 directly (Dante, iperf3 under proxychains4), the engine's
# CPU time per GB and its memory with idle connections. Prints figures only.
# Usage: bench/tun_engine.sh [--seconds N] [--idle N] [--peer 'COMMAND {dev} {proxy}']
#   --peer runs another engine the same way in the same run and adds our/peer ratios;
#   {dev} becomes the TUN device's name and {proxy} the SOCKS5 URL.
set -euo pipefail
cd "$(dirname "$0")/.."
VORN_BUILD_JOBS=${VORN_BUILD_JOBS:-3} bash scripts/build default bench_tun_engine >/dev/null
exec build/bench/bench_tun_engine "$@"

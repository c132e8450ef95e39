#!/usr/bin/env bash
# Benchmark of the TUN forwarding engine in throw-away network namespaces (root):
# one large download through the TUN device against the SOCKS5 server directly
# and plain TCP between the namespaces (ratios from one run), the engine's CPU
# time per GiB and its memory with idle connections. Prints figures only.
# Usage: bench/tun_engine.sh [MiB per download, default 1024] [idle connections, default 1000]
set -euo pipefail
cd "$(dirname "$0")/.."
VORN_BUILD_JOBS=${VORN_BUILD_JOBS:-3} bash scripts/build default bench_tun_engine >/dev/null
exec build/bench/bench_tun_engine "${1:-1024}" "${2:-1000}"

#!/usr/bin/env bash
# Benchmark of the stand-in core's local proxy: throughput of one large download
# through its SOCKS5 port and a node against the node alone and direct, on
# loopback; and the time from Connect to a listening port. Prints figures only.
# Usage: bench/core_proxy.sh [megabytes per download, default 256] [rounds, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
VORN_BUILD_JOBS=${VORN_BUILD_JOBS:-3} bash scripts/build default bench_core_proxy >/dev/null
exec env VORN_BUNDLE_DIR="$PWD/build/Vorn VPN.app" build/bench/bench_core_proxy "${1:-256}" "${2:-3}"

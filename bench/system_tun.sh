#!/usr/bin/env bash
# The whole system in TUN mode, in throw-away network namespaces (root): toggle →
# connected and → disconnected through the helper (median of the rounds), and one
# large download through the TUN path against the node directly. Prints figures only.
# Usage: bench/system_tun.sh [--rounds N] [--mib N]
set -euo pipefail
cd "$(dirname "$0")/.."
VORN_BUILD_JOBS=${VORN_BUILD_JOBS:-3} bash scripts/build default bench_system_tun >/dev/null
exec build/bench/bench_system_tun "$@"

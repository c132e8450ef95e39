#!/usr/bin/env bash
# Benchmark of the host's system-proxy manager over a simulated Mac: time of
# "enable" and "disable" for 1, 4 and 16 physical network services, on the
# networksetup road and on the network-preferences road. Prints figures only.
# Usage: bench/system_proxy.sh [rounds, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
VORN_BUILD_JOBS=${VORN_BUILD_JOBS:-3} bash scripts/build default bench_system_proxy >/dev/null
exec build/bench/bench_system_proxy "${1:-5}"

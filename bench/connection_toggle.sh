#!/usr/bin/env bash
# Benchmark of the main screen's connection controller: time from a toggle to
# "connected" and from the next toggle to "disconnected" against the stand-in
# core through the real core channel, on loopback. Prints the medians beside
# the 300 ms state poll interval; judges nothing.
# Usage: bench/connection_toggle.sh [runs, default 15]
set -euo pipefail
cd "$(dirname "$0")/.."
VORN_BUILD_JOBS=${VORN_BUILD_JOBS:-3} bash scripts/build default bench_connection_toggle >/dev/null
exec env VORN_BUNDLE_DIR="$PWD/build/Vorn VPN.app" build/bench/bench_connection_toggle "${1:-15}"

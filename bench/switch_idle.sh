#!/usr/bin/env bash
# Benchmark of the main window's idle cost: CPU time with the connection switch
# animating (idle, then connecting) and with the window minimised and hidden, which should be
# near zero. Offscreen unless QT_QPA_PLATFORM says otherwise. Prints figures only.
# Usage: bench/switch_idle.sh [seconds per phase, default 10] [phase ...]
#   phases: idle connecting minimised hidden (all four unless named)
set -euo pipefail
cd "$(dirname "$0")/.."
VORN_BUILD_JOBS=${VORN_BUILD_JOBS:-3} bash scripts/build default bench_switch_idle >/dev/null
exec build/bench/bench_switch_idle "${1:-10}" "${@:2}"

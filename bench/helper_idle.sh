#!/usr/bin/env bash
# Benchmark of the helper daemon's idle cost on a simulated Mac: the CPU time of
# `vornhelper daemon` (its own and that of the lsof and ps runs it waits for) per
# minute of wall time, as a share of one core, in two states:
#   - nothing listens on the local proxy port (each tick runs lsof);
#   - the app is connected in system-proxy mode (a stand-in of the core's listener
#     on the port; each tick runs lsof and ps; the proxy is set and left alone);
# and what one run of each per-tick command costs. Prints figures only.
# Usage: bench/helper_idle.sh [seconds per state, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
VORN_BUILD_JOBS=${VORN_BUILD_JOBS:-3} bash scripts/build default vornhelper vorn-sim vornapp-listener-stand-in >/dev/null

helper="build/Vorn VPN.app/Contents/Resources/vornhelper"
listener=$(find build/tests/sim/helper -maxdepth 1 -name vornapp-listener-stand-in -type f | head -1)
root=$(mktemp -d /tmp/vorn-helper-idle.XXXXXX)
daemon_pid=""
listener_pid=""
cleanup() {
  [[ -n $listener_pid ]] && kill "$listener_pid" 2>/dev/null && wait "$listener_pid" 2>/dev/null || true
  [[ -n $daemon_pid ]] && kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

build/bin/vorn-sim init "$root" >/dev/null
export VORN_SIM_ROOT="$root"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$root/Library/Application Support/vornapp"
printf '%s' "$port" >"$root/Library/Application Support/vornapp/port"

hz=$(getconf CLK_TCK)
# utime + stime + cutime + cstime of a process, and utime + stime alone, in clock ticks.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$1/stat"; }
own_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
now_ns() { date +%s%N; }

measure() {
  local label=$1 before after own_before own_after start end
  sleep 2 # let the state settle
  before=$(cpu_ticks "$daemon_pid")
  own_before=$(own_ticks "$daemon_pid")
  start=$(now_ns)
  sleep "$seconds"
  after=$(cpu_ticks "$daemon_pid")
  own_after=$(own_ticks "$daemon_pid")
  end=$(now_ns)
  awk -v t=$((after - before)) -v o=$((own_after - own_before)) -v hz="$hz" -v ns=$((end - start)) \
    -v label="$label" 'BEGIN {
    cpu = t / hz; wall = ns / 1e9
    printf "%-34s %7.2f %% of one core   %6.3f CPU-s per minute   (the daemon itself, without its tools: %.2f %%)\n",
      label, 100 * cpu / wall, 60 * cpu / wall, 100 * o / hz / wall }'
}

"$helper" daemon >/dev/null 2>&1 &
daemon_pid=$!
measure "daemon, nothing listening:"

"$listener" "$port" >/dev/null 2>&1 &
listener_pid=$!
measure "daemon, connected (system proxy):"

# One run of each per-tick command, as the daemon runs it.
per_run() {
  local label=$1 runs=200 start end
  shift
  start=$(awk '{ print $14 + $15 + $16 + $17 }' /proc/$$/stat)
  local t0 t1
  t0=$(now_ns)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1 || true; done
  t1=$(now_ns)
  end=$(awk '{ print $14 + $15 + $16 + $17 }' /proc/$$/stat)
  awk -v t=$((end - start)) -v hz="$hz" -v runs=$runs -v ns=$((t1 - t0)) -v label="$label" 'BEGIN {
    printf "%-34s %7.2f ms CPU per run   %6.2f ms wall per run   %5.2f %% of one core at 2 runs per second\n",
      label, 1000 * t / hz / runs, ns / 1e6 / runs, 100 * 2 * t / hz / runs }'
}
per_run "lsof -iTCP:PORT -sTCP:LISTEN:" lsof "-iTCP:$port" -sTCP:LISTEN -n -P -t
per_run "ps -p PID -o comm=:" ps -p "$listener_pid" -o comm=

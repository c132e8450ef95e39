#!/usr/bin/env bash
# Benchmark of the helper daemon's idle cost on a simulated Mac, in a network
# namespace of its own (needs root): the CPU time of `vornhelper daemon` (its
# own and that of the tools it waits for) per minute of wall time, as a share
# of one core, and the tool runs per minute, in six states:
#   - nothing listens on the local proxy port;
#   - another user (nobody) holds a socket listening on [::1] and the port in
#     flight between two of its sockets, so that no process can be tied to it;
#   - the app is connected in system-proxy mode (a stand-in of the core's
#     listener on the port, recorded as the installed application);
#   - the same, while another user closes its own listener on [::1] and the
#     port and listens anew every 0.3 s;
#   - the same, while another user holds 30,000 listening sockets on other
#     ports;
#   - the same, while another user holds 20,000 listening sockets on the port
#     at other loopback addresses (127.1.0.1 and on);
#   - the same, while another user holds 100,000 listening sockets on other
#     ports (at 127.0.0.1, .2 and .3);
#   - the app is connected in TUN mode (the engine runs on a utun device);
#   - the same on the default port (no port marker), while another user
#     writes a port marker of its own into the markers' folder (sticky and
#     writable by its group, as earlier installs made it, where no marker
#     counts: the session goes back to proxy mode), replaces it and removes it
#     again, one step every 0.25 s.
# Each line also gives the machine's process count. Prints figures only.
# Usage: bench/helper_idle.sh [seconds per state, default 30]
# VORN_BENCH_HELPER names another helper program to measure (an earlier build).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
if [[ $(id -u) != 0 ]]; then
  echo "helper_idle.sh: needs root (it makes a network namespace)" >&2
  exit 1
fi
VORN_BUILD_JOBS=${VORN_BUILD_JOBS:-3} bash scripts/build default vornhelper vorn-sim vornapp-listener-stand-in >/dev/null

helper=${VORN_BENCH_HELPER:-"build/Vorn VPN.app/Contents/Resources/vornhelper"}
listener=$(realpath "$(find build/tests/sim/helper -maxdepth 1 -name vornapp-listener-stand-in -type f | head -1)")
root=$(mktemp -d /tmp/vorn-helper-idle.XXXXXX)
ns=vorn-idle-$$
daemon_pid=""
listener_pid=""
orphan_pid=""
flipper_pid=""
holder_pids=()
cleanup() {
  for pid in "${holder_pids[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  [[ -n $listener_pid ]] && kill "$listener_pid" 2>/dev/null && wait "$listener_pid" 2>/dev/null || true
  [[ -n $orphan_pid ]] && kill "$orphan_pid" 2>/dev/null && wait "$orphan_pid" 2>/dev/null || true
  [[ -n $flipper_pid ]] && kill "$flipper_pid" 2>/dev/null && wait "$flipper_pid" 2>/dev/null || true
  [[ -n $daemon_pid ]] && kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

# The namespace: loopback, and en0 (one end of a veth pair whose other end
# stays in the namespace too) with a default route, so that a physical network
# is up for TUN mode.
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add en0 type veth peer name en0-peer
ip -n "$ns" addr add 10.77.0.1/24 dev en0
ip -n "$ns" link set en0-peer up
ip -n "$ns" link set en0 up
ip -n "$ns" route add default via 10.77.0.2 dev en0

build/bin/vorn-sim init "$root" >/dev/null
export VORN_SIM_ROOT="$root"
port=17931
default_port=7897 # the helper's built-in port
data="$root/Library/Application Support/vornapp"
mkdir -p "$data" "$root/Library/vornhelper"
printf '%s' "$port" >"$data/port"
printf 'user=0\nexecutable=%s\n' "$listener" >"$root/Library/vornhelper/app.conf"
chmod 755 "$root/Library/vornhelper"
chmod 644 "$root/Library/vornhelper/app.conf"
# lsof and ps are the machine's: count their runs through wrappers.
for tool in lsof ps; do
  real=$(command -v "$tool")
  printf '#!/bin/sh\necho %s >>"$VORN_SIM_ROOT/tool-runs"\nexec %s "$@"\n' "$tool" "$real" >"$root/usr/bin/$tool"
  chmod 755 "$root/usr/bin/$tool"
done
: >"$root/tool-runs"
journal="$root/.vorn-sim/journal.jsonl"

hz=$(getconf CLK_TCK)
# utime + stime + cutime + cstime of a process, and utime + stime alone, in clock ticks.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$1/stat"; }
own_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
now_ns() { date +%s%N; }
# Tool runs so far: lsof and ps, and every stand-in of the simulated Mac.
tool_runs() { echo $(($(wc -l <"$root/tool-runs") + $( [[ -f $journal ]] && wc -l <"$journal" || echo 0))); }

measure() {
  local label=$1 before after own_before own_after start end runs_before runs_after procs
  sleep 3 # let the state settle
  before=$(cpu_ticks "$daemon_pid")
  own_before=$(own_ticks "$daemon_pid")
  runs_before=$(tool_runs)
  start=$(now_ns)
  sleep "$seconds"
  after=$(cpu_ticks "$daemon_pid")
  own_after=$(own_ticks "$daemon_pid")
  runs_after=$(tool_runs)
  end=$(now_ns)
  procs=$( (find /proc -maxdepth 1 -name "[0-9]*" 2>/dev/null || true) | wc -l)
  awk -v t=$((after - before)) -v o=$((own_after - own_before)) -v hz="$hz" -v ns=$((end - start)) \
    -v runs=$((runs_after - runs_before)) -v procs="$procs" -v label="$label" 'BEGIN {
    cpu = t / hz; wall = ns / 1e9
    printf "%-30s %6.2f %% of one core (the daemon itself %.2f %%)   %6.1f tool runs per minute   %d processes\n",
      label, 100 * cpu / wall, 100 * o / hz / wall, 60 * runs / wall, procs }'
}

ip netns exec "$ns" env HELPER_LOG_LEVEL=silent "$helper" daemon >/dev/null 2>&1 &
daemon_pid=$!
measure "nothing listening:"

# A copy that nobody may run, in the simulated root.
chmod 755 "$root"
install -m 755 "$listener" "$root/socket-holder"
ip netns exec "$ns" setpriv --reuid=65534 --regid=65534 --clear-groups "$root/socket-holder" --in-flight "$port" \
  >/dev/null 2>&1 &
orphan_pid=$!
measure "a socket in flight:"
kill "$orphan_pid" && wait "$orphan_pid" 2>/dev/null || true
orphan_pid=""

ip netns exec "$ns" "$listener" "$port" >/dev/null 2>&1 &
listener_pid=$!
measure "connected, system proxy:"

ip netns exec "$ns" setpriv --reuid=65534 --regid=65534 --clear-groups "$root/socket-holder" --reopen-every 300 \
  "$port" >/dev/null 2>&1 &
orphan_pid=$!
measure "  and B's listener reopening:"
kill "$orphan_pid" && wait "$orphan_pid" 2>/dev/null || true
orphan_pid=""

# B's listening sockets, 10,000 a process (a process may hold only so many
# descriptors): each argument gives one process's options of the stand-in.
hold_listeners() {
  local i=0 args
  for args in "$@"; do
    # shellcheck disable=SC2086 # one process's options, split at blanks
    ip netns exec "$ns" setpriv --reuid=65534 --regid=65534 --clear-groups "$root/socket-holder" $args \
      >"$root/holder-$i" 2>&1 &
    holder_pids+=($!)
    i=$((i + 1))
  done
  for ((i = 0; i < $#; i++)); do
    for _ in $(seq 300); do
      grep -q listening "$root/holder-$i" && break
      sleep 0.2
    done
    grep -q listening "$root/holder-$i" || {
      echo "helper_idle.sh: B's listeners did not come up: $(cat "$root/holder-$i")" >&2
      exit 1
    }
  done
}
end_listeners() {
  local pid
  for pid in "${holder_pids[@]}"; do
    kill "$pid" && wait "$pid" 2>/dev/null || true
  done
  holder_pids=()
}

# On ports 20000 to 49999.
hold_listeners "--listen-on-ports 20000 10000" "--listen-on-ports 30000 10000" "--listen-on-ports 40000 10000"
measure "  and B's 30,000 listeners:"
end_listeners

# On A's port at 127.1.0.1 to 127.1.78.32.
hold_listeners "--listen-on-addresses 127.1.0.1 10000 $port" "--listen-on-addresses 127.1.39.17 10000 $port"
measure "  and B's 20,000 on the port:"
end_listeners

# On ports 20000 to 59999 of 127.0.0.1 and 127.0.0.2, and 20000 to 39999 of 127.0.0.3.
specs=()
for address in 127.0.0.1 127.0.0.2 127.0.0.3; do
  for first in 20000 30000 40000 50000; do
    [[ $address == 127.0.0.3 && $first -ge 40000 ]] || specs+=("--listen-on-ports $first 10000 $address")
  done
done
hold_listeners "${specs[@]}"
measure "  and B's 100,000 listeners:"
end_listeners

# Waits up to 20 s for the TUN session to be up, its split routes applied (yes),
# or for its device to be gone (no).
utun_is() {
  local want=$1
  for _ in $(seq 100); do
    if [[ $want == yes ]]; then
      ip -n "$ns" route show | grep -q "dev utun" && return 0
    else
      ip -n "$ns" -o link show | grep -q utun || return 0
    fi
    sleep 0.2
  done
  echo "helper_idle.sh: the TUN session did not $([[ $want == yes ]] && echo come up || echo end)" >&2
  exit 1
}

touch "$data/isTunMode"
utun_is yes
measure "connected, TUN mode:"

# The app again on the default port, which no marker names.
kill "$listener_pid" && wait "$listener_pid" 2>/dev/null || true
utun_is no
rm "$data/port"
ip netns exec "$ns" "$listener" "$default_port" >/dev/null 2>&1 &
listener_pid=$!
utun_is yes
chgrp 65534 "$data"
chmod 1775 "$data"
ip netns exec "$ns" setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '
  while :; do
    printf 17932 >"$1/.b" && mv -f "$1/.b" "$1/port"; sleep 0.25
    printf 17933 >"$1/.b" && mv -f "$1/.b" "$1/port"; sleep 0.25
    rm -f "$1/port"; sleep 0.25
  done' sh "$data" >/dev/null 2>&1 &
flipper_pid=$!
measure "  and B's marker flip:"

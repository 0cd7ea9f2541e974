#!/usr/bin/env bash
# Builds the benchmarks in Release mode and runs them all (or those given).
#
# Usage: scripts/bench.sh [benchmark...]
#        scripts/bench.sh --peers [benchmark flags...]
#   --peers  compares tunnels on loopback in one run instead: this client's
#            tunnel (quennic_app against the LAN test device), kcptun tuned
#            (aes, fast3, windows of 2048, no FEC, no compression), kcptun
#            with its defaults, and direct TCP, all to one load service
#            (bench/tunnel_peers_bench.cpp, which prints the table of medians
#            and ratios). kcptun comes from Debian. Every peer is started here
#            and stopped by its pid, also when the run is interrupted.
#            As root everything runs in a private network namespace with
#            loopback only, since the client finds the device by LAN
#            discovery broadcasts; without root the tunnel's row is left out.
#            Further flags go to the benchmark program, e.g.
#            --benchmark_repetitions=1 --bulk-mib 64 --short-connections 200.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ZARVO_BENCH_BUILD_DIR:-build/bench}

configure_and_build() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARVO_BUILD_TESTS=OFF
  cmake --build "$build" -j "$(nproc)" "$@"
}

if [ "${1:-}" != --peers ]; then
  # The impaired stream benchmark builds its link from these.
  bash scripts/install-deps.sh libbenchmark-dev nftables vde-switch vde-wirefilter ethtool iproute2
  configure_and_build
  benches=("$@")
  if [ ${#benches[@]} -eq 0 ]; then
    mapfile -t benches < <(find bench -maxdepth 1 -name '*.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
  fi
  for b in "${benches[@]}"; do
    "$build/bin/$b"
  done
  exit 0
fi
shift

# ---- the peer comparison

# The second stage runs in the private namespace (as root) or on this
# machine's loopback.
if [ -z "${ZARVO_PEERS_STAGE:-}" ]; then
  # kcptun is the peer; python3 finds free ports; iproute2's ss checks
  # that a started peer listens; util-linux's unshare makes the namespace.
  bash scripts/install-deps.sh libbenchmark-dev kcptun python3 iproute2 util-linux >&2
  configure_and_build --target quennic_app test_device tunnel_peers_bench >&2
  if [ "$(id -u)" -eq 0 ]; then
    exec env ZARVO_PEERS_STAGE=namespace ZARVO_BENCH_BUILD_DIR="$build" unshare --net -- bash "$0" --peers "$@"
  fi
  exec env ZARVO_PEERS_STAGE=loopback ZARVO_BENCH_BUILD_DIR="$build" bash "$0" --peers "$@"
fi

bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zarvo-peers.XXXXXX")
device_id=bench-device
kcptun_key=bench-only-key

# started, stop_started and free_port; on exit or an interrupt every
# started process is stopped and $work removed.
source scripts/started-processes.sh

# start LOG COMMAND...: the command in a new session; its pid in $started_pid.
start() {
  local log=$1
  shift
  setsid "$@" >"$log" 2>&1 &
  started_pid=$!
  started+=("$started_pid")
}

# Waits up to $2 seconds until the file $1 has a line matching the sed
# expression $3, and prints what it captured.
wait_for_line() {
  local found
  for _ in $(seq $(($2 * 10))); do
    found=$(sed -n "$3" "$1" 2>/dev/null | head -n 1)
    [ -n "$found" ] && { echo "$found"; return 0; }
    sleep 0.1
  done
  echo "No match for '$3' in $1 within $2 s:" >&2
  tail -n 20 "$1" >&2
  return 1
}

# Waits until the process $1 itself listens on TCP port $2 of 127.0.0.1.
wait_for_listener() {
  for _ in $(seq 100); do
    ss -Hltnp "sport = :$2" 2>/dev/null | grep -q "pid=$1," && return 0
    sleep 0.1
  done
  echo "Process $1 does not listen on port $2" >&2
  return 1
}

if [ "$ZARVO_PEERS_STAGE" = namespace ]; then
  ip link set lo up
  # Name lookups with AI_ADDRCONFIG want an address besides 127.0.0.1.
  ip addr add 127.0.0.2/8 dev lo
fi

paths=()
start "$work/service.log" "$bin/tunnel_peers_bench" --serve
service_port=$(wait_for_line "$work/service.log" 10 's/^serving \([0-9]*\)$/\1/p')
paths+=(--path "direct=$service_port")

# kcptun_pair NAME FLAGS...: a kcptun server to the service and its client;
# the client's port joins the paths.
kcptun_pair() {
  local name=$1
  shift
  local server_port client_port
  server_port=$(free_port udp)
  client_port=$(free_port tcp)
  start "$work/$name-server.log" kcptun-server -l "127.0.0.1:$server_port" -t "127.0.0.1:$service_port" \
    --key "$kcptun_key" --quiet "$@"
  start "$work/$name-client.log" kcptun-client -l "127.0.0.1:$client_port" -r "127.0.0.1:$server_port" \
    --key "$kcptun_key" --quiet "$@"
  wait_for_listener "$started_pid" "$client_port"
  paths+=(--path "$name=$client_port")
}
kcptun_pair kcptun-tuned --crypt aes --mode fast3 --sndwnd 2048 --rcvwnd 2048 --datashard 0 --parityshard 0 --nocomp
kcptun_pair kcptun-defaults

if [ "$ZARVO_PEERS_STAGE" = namespace ]; then
  home=$work/home
  mkdir -p "$home"
  # The device is found on the LAN only: no controller, no STUN.
  cat >"$home/zarvo_config.ini" <<EOF
uDevicePort=5570
clientWebServicePort=0
disableUDPHandshake=true
disableWebsocketHandshake=true
EOF
  "$bin/quennic_app" --homedir "$home" --install-static-resources "$home" >"$work/install.log" 2>&1
  start "$work/device.log" "$bin/test_device" --device-id "$device_id" --discovery-port 5570
  wait_for_line "$work/device.log" 30 "/answers discovery/p" >/dev/null
  start "$work/tunnel.log" "$bin/quennic_app" --homedir "$home" -q "$device_id" --tunnel "0:127.0.0.1:$service_port"
  tunnel_port=$(wait_for_line "$work/tunnel.log" 60 's/.*tunnelStatus: LOCAL (3), tunnelPort: \([0-9]*\).*/\1/p')
  paths+=(--path "zarvo-tunnel=$tunnel_port")
else
  echo "Not root: the row of this client's tunnel needs a private network namespace for its LAN discovery." >&2
fi

"$bin/tunnel_peers_bench" "${paths[@]}" --benchmark_repetitions=3 "$@"

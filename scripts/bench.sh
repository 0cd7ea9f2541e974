#!/usr/bin/env bash
# Builds the benchmarks in Release mode and runs them all (or those given).
#
# Usage: scripts/bench.sh [benchmark...]
#        scripts/bench.sh --peers [benchmark flags...]
#   --peers  compares tunnels on loopback in one run instead, each row of
#            this client's tunnel beside kcptun with the like crypto, all to
#            one load service (bench/tunnel_peers_bench.cpp, which prints the
#            table of medians, the algorithms of each row and its ratios):
#              zarvo-aes   bench/tunnel_psk_client.cpp against the LAN test
#                          device under a pre-shared key: AES-128-CBC and
#                          HMAC-SHA256 cut to 16 bytes;
#              kcptun-aes  kcptun tuned (fast3, windows of 2048, no FEC, no
#                          compression) with --crypt aes: AES-256-CFB and a
#                          CRC32, no MAC;
#              zarvo-null  quennic_app against the LAN test device with no
#                          key: the unencrypted exchange, no cipher and a
#                          16-bit byte sum;
#              kcptun-none kcptun tuned as above with --crypt none: no cipher
#                          and a CRC32;
#            and kcptun with its defaults (aes) and direct TCP. The test
#            device's own data path is part of both tunnels' figures.
#            kcptun comes from Debian. Every peer is started here
#            and stopped by its pid, also when the run is interrupted.
#            As root everything runs in a private network namespace with
#            loopback only, since the client finds the device by LAN
#            discovery broadcasts; without root the tunnels' rows are left out.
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
    # The peer comparison's two programs run under --peers only.
    mapfile -t benches < <(find bench -maxdepth 1 -name '*.cpp' -printf '%f\n' | sed 's/\.cpp$//' |
      grep -vx -e tunnel_peers_bench -e tunnel_psk_client | sort)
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
  configure_and_build --target quennic_app test_device tunnel_peers_bench tunnel_psk_client >&2
  if [ "$(id -u)" -eq 0 ]; then
    exec env ZARVO_PEERS_STAGE=namespace ZARVO_BENCH_BUILD_DIR="$build" unshare --net -- bash "$0" --peers "$@"
  fi
  exec env ZARVO_PEERS_STAGE=loopback ZARVO_BENCH_BUILD_DIR="$build" bash "$0" --peers "$@"
fi

bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zarvo-peers.XXXXXX")
kcptun_key=bench-only-key
# The pre-shared key of the encrypted tunnel, which both its ends are given.
psk=62656e63682d6f6e6c792d6b65792d31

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
paths+=(--path "direct=$service_port" --crypto "none (kernel TCP)")

# kcptun_pair NAME ALGORITHMS FLAGS...: a kcptun server to the service and its
# client; the client's port joins the paths.
kcptun_pair() {
  local name=$1 algorithms=$2
  shift 2
  local server_port client_port
  server_port=$(free_port udp)
  client_port=$(free_port tcp)
  start "$work/$name-server.log" kcptun-server -l "127.0.0.1:$server_port" -t "127.0.0.1:$service_port" \
    --key "$kcptun_key" --quiet "$@"
  start "$work/$name-client.log" kcptun-client -l "127.0.0.1:$client_port" -r "127.0.0.1:$server_port" \
    --key "$kcptun_key" --quiet "$@"
  wait_for_listener "$started_pid" "$client_port"
  paths+=(--path "$name=$client_port" --crypto "$algorithms")
}

# lan_device NAME DISCOVERY_PORT FLAGS...: the LAN test device, answering
# discovery on that port.
lan_device() {
  local name=$1 port=$2
  shift 2
  start "$work/$name.log" "$bin/test_device" --device-id "$name" --discovery-port "$port" "$@"
  wait_for_line "$work/$name.log" 30 "/answers discovery/p" >/dev/null
}

# The encrypted tunnel; its client end makes a data directory of its own.
zarvo_aes() {
  [ "$ZARVO_PEERS_STAGE" = namespace ] || return 0
  lan_device bench-psk-device 5571 --psk "$psk"
  start "$work/zarvo-aes.log" "$bin/tunnel_psk_client" --device-id bench-psk-device --discovery-port 5571 \
    --psk "$psk" --remote-port "$service_port"
  local port
  port=$(wait_for_line "$work/zarvo-aes.log" 60 's/^tunnel \([0-9]*\)$/\1/p')
  paths+=(--path "zarvo-aes=$port" --crypto "AES-128-CBC, HMAC-SHA256/128" --like kcptun-aes)
}

# The unencrypted tunnel: quennic_app as a user runs it, with no key.
zarvo_null() {
  [ "$ZARVO_PEERS_STAGE" = namespace ] || return 0
  local home=$work/home port
  mkdir -p "$home"
  # The device is found on the LAN only: no controller, no STUN.
  cat >"$home/zarvo_config.ini" <<EOF
uDevicePort=5570
clientWebServicePort=0
disableUDPHandshake=true
disableWebsocketHandshake=true
EOF
  "$bin/quennic_app" --homedir "$home" --install-static-resources "$home" >"$work/install.log" 2>&1
  lan_device bench-device 5570
  start "$work/zarvo-null.log" "$bin/quennic_app" --homedir "$home" -q bench-device --tunnel "0:127.0.0.1:$service_port"
  port=$(wait_for_line "$work/zarvo-null.log" 60 's/.*tunnelStatus: LOCAL (3), tunnelPort: \([0-9]*\).*/\1/p')
  paths+=(--path "zarvo-null=$port" --crypto "none, 16-bit byte sum" --like kcptun-none)
}

tuned=(--mode fast3 --sndwnd 2048 --rcvwnd 2048 --datashard 0 --parityshard 0 --nocomp)
kcptun_pair kcptun-aes "AES-256-CFB, CRC32, no MAC" --crypt aes "${tuned[@]}"
zarvo_aes
kcptun_pair kcptun-none "none, CRC32" --crypt none "${tuned[@]}"
zarvo_null
kcptun_pair kcptun-defaults "AES-256-CFB, CRC32, no MAC"
if [ "$ZARVO_PEERS_STAGE" != namespace ]; then
  echo "Not root: the rows of this client's tunnels need a private network namespace for their LAN discovery." >&2
fi

# The repetitions of all paths in random order rather than each path's in a
# row: a load that comes and goes on a shared machine then falls on every
# path alike, not on the few it happens to meet.
"$bin/tunnel_peers_bench" "${paths[@]}" --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true "$@"

#!/usr/bin/env bash
# Shows the client reach a device: builds quennic_app and the LAN test device
# (tools/test_device) as scripts/run.sh does, starts the device with a small
# HTTP server behind it and a STUN server beside it, runs quennic_app's modes
# against them and prints what each step showed and how long it took.
#
# Usage: scripts/demo.sh [--build-dir DIR]
#   --build-dir DIR  use the programs of that build directory, building nothing
#                    (CI runs the demo against the test build this way)
#
# Everything runs in a private network namespace with loopback only, so that
# the client's discovery broadcasts never leave it; without root, inside a
# user namespace of the user's own, where the user is root over that network
# namespace only. Where the system refuses one, the device runs on loopback
# with ports of its own, and the steps that need the namespace say they were
# skipped. The packages the servers need are installed first, with root or
# sudo; without either, the steps that need a missing one are skipped.
# quennic_app's data directory is a temporary one, removed at the end with
# everything else the demo wrote. Every process the demo starts is stopped by
# its pid, also when the demo is interrupted; no service is left running or
# enabled.
# The last line says how many of the steps ran. Exit status: 0 when every
# step ran and passed, 1 when a step failed, 3 when every step that ran
# passed but some were skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
# stund and lighttpd live in /usr/sbin, which a user's PATH may lack.
export PATH=$PATH:/usr/sbin:/sbin

build=
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=${2:?--build-dir needs a directory}; shift 2 ;;
    *) echo "Usage: $0 [--build-dir DIR]" >&2; exit 2 ;;
  esac
done

# The namespace is this script again, in its second stage.
if [ -z "${ZARVO_DEMO_STAGE:-}" ]; then
  # stund is the STUN server, python3 the HTTP server behind the device,
  # lighttpd serves the device's driver bundle, curl fetches through the
  # tunnel, iproute2's ip brings up the namespace's loopback.
  bash scripts/install-deps.sh stun-server python3 lighttpd curl iproute2 >&2 ||
    echo "The steps that need a missing package will be skipped." >&2
  if [ -z "$build" ]; then
    build=${ZARVO_BUILD_DIR:-build/release}
    echo "Building quennic_app and test_device in $build ..." >&2
    ZARVO_BUILD_DIR=$build bash scripts/build.sh quennic_app test_device >&2
  fi
  for program in quennic_app test_device; do
    [ -x "$build/bin/$program" ] || { echo "No $build/bin/$program: build it first" >&2; exit 1; }
  done
  # A mount namespace too, for the namespace's own /etc/hosts.
  namespace=(unshare --net --mount)
  [ "$(id -u)" -eq 0 ] || namespace=(unshare --user --map-root-user --net --mount)
  # Tried rather than assumed: some systems refuse or restrict user
  # namespaces to users without root, and ip comes with a package.
  if refusal=$("${namespace[@]}" -- sh -c 'ip link set lo up' 2>&1); then
    exec env ZARVO_DEMO_STAGE=namespace "${namespace[@]}" -- bash "$0" --build-dir "$build"
  fi
  exec env ZARVO_DEMO_STAGE=loopback ZARVO_DEMO_NO_NAMESPACE="${refusal:-refused}" bash "$0" --build-dir "$build"
fi

bin=$(cd "$build/bin" && pwd)
fixtures=$PWD/tests/e2e/fixtures
device_id=lan-device
# Each step's limit; quennic_app's own limits end a failing step sooner.
step_limit=120
work=$(mktemp -d "${TMPDIR:-/tmp}/zarvo-demo.XXXXXX")
home=$work/home
ran=0
failures=0
skipped=0
# Every step ran and passed but some were skipped: a status of its own,
# apart from a usage error (2) and a failed step (1).
some_skipped_status=3
# started, stop_started and free_port; on exit or an interrupt every
# started process is stopped and $work removed.
source scripts/started-processes.sh


now() { date +%s.%N; }
seconds_since() { awk -v start="$1" -v end="$(now)" 'BEGIN { printf "%.1f s", end - start }'; }
report() { printf '%-10s %-50s %s\n' "$1" "$2" "$3"; }
indent() { sed 's/^/             | /'; }

# Waits up to $2 seconds until the file $1 holds the text $3.
wait_for_text() {
  for _ in $(seq $(($2 * 10))); do
    grep -qF -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Runs quennic_app with the demo's data directory; its output in $work/out.
# In the demo's process group, so that an interrupt reaches it too.
quennic() {
  timeout --foreground --signal=INT --kill-after=10 "$step_limit" "$bin/quennic_app" --homedir "$home" "$@" \
    >"$work/out" 2>"$work/err"
}

# step NAME CHECK COMMAND...: runs the command, then CHECK (a function that
# reads $work/out and prints what the step showed) on its success.
step() {
  local name=$1 check=$2
  shift 2
  local start status=0
  ran=$((ran + 1))
  start=$(now)
  : >"$work/shown"
  "$@" || status=$?
  if [ $status -eq 0 ] && "$check" >"$work/shown" 2>&1; then
    report "[ok]" "$name" "($(seconds_since "$start"))"
    indent <"$work/shown"
  else
    failures=$((failures + 1))
    report "[FAILED]" "$name" "($(seconds_since "$start"), status $status)"
    cat "$work/shown" "$work/out" "$work/err" 2>/dev/null | tail -n 20 | indent
  fi
}

skip() {
  skipped=$((skipped + 1))
  report "[skipped]" "$1" "$2"
}

# The Debian packages, of those named as program:package, whose program is
# missing (install-deps.sh installs them only with root or sudo).
missing_packages() {
  local named
  for named in "$@"; do
    command -v "${named%%:*}" >/dev/null || echo "${named#*:}"
  done
}

if [ "$ZARVO_DEMO_STAGE" = namespace ]; then
  ip link set lo up
  # stund answers from a second address, as the NAT analysis asks it to.
  ip addr add 127.0.0.2/8 dev lo
  # Where a client looks for a device's driver when its connect named none:
  # the device's host, which the device's own name is here.
  printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$device_id" >"$work/hosts"
  mount --bind "$work/hosts" /etc/hosts
  echo "In a private network namespace with loopback only (127.0.0.1, 127.0.0.2), where $device_id is 127.0.0.1."
  discovery_port=5570
  http_port=8080
  driver_port=80
else
  echo "No private network namespace ($ZARVO_DEMO_NO_NAMESPACE): on this machine's loopback, with ports of its own."
  # Without python3, whose absence skips the servers' step, no port is needed.
  discovery_port=$(free_port udp) || true
  http_port=$(free_port tcp) || true
  driver_port=0
fi
# The NAT analysis asks the STUN server's standard port.
stun_port=3478

mkdir -p "$home" "$work/www"
# Only the LAN can connect, with no controller; the STUN server is the demo's own.
{
  echo "uDevicePort=$discovery_port"
  echo "stunServerDNS=127.0.0.1"
  echo "stunServer=127.0.0.1"
  echo "clientWebServicePort=0"
  echo "disableUDPHandshake=true"
  echo "disableWebsocketHandshake=true"
  # Outside a namespace the client must not broadcast.
  [ "$ZARVO_DEMO_STAGE" = namespace ] || echo "disableLocalDiscovery=true"
} >"$home/zarvo_config.ini"
page="Served behind the device by python3's http.server"
echo "$page" >"$work/www/index.html"

# Whether stund can have the STUN port and the one after it (once it has
# them, they are its own).
stun_port_free() {
  [ -n "${stund_pid:-}" ] && return 0
  python3 -c 'import socket, sys
for port in (int(sys.argv[1]), int(sys.argv[1]) + 1):
    socket.socket(socket.AF_INET, socket.SOCK_DGRAM).bind(("127.0.0.1", port))' "$stun_port" 2>/dev/null
}

start_background() {
  "$@" &
  started+=("$!")
}

start_servers() {
  start_background "$bin/test_device" --device-id "$device_id" --discovery-port "$discovery_port" \
    --driver "$fixtures" --driver-port "$driver_port" --values "$fixtures/device_values.json" >"$work/device.log" 2>&1
  start_background python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$http_port" \
    >"$work/http.log" 2>&1
  # The second port answers the NAT analysis's change requests.
  if stun_port_free; then
    start_background stund -h 127.0.0.1 -a 127.0.0.2 -p "$stun_port" -o $((stun_port + 1)) >"$work/stund.log" 2>&1
    stund_pid=$!
  fi
  wait_for_text "$work/device.log" 30 "test_device: $device_id answers discovery" || return 1
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$http_port/" >/dev/null && break
    sleep 0.1
  done
  cp "$work/device.log" "$work/out"
}
shown_device() { sed -n 's/^test_device: //p' "$work/out"; }
# stund, the HTTP server and the device's lighttpd are the servers; python3
# and curl also wait for them.
servers_missing=$(missing_packages stund:stun-server python3:python3 lighttpd:lighttpd curl:curl | paste -sd ' ')
servers_skipped=
if [ -z "$servers_missing" ]; then
  step "start the device, an HTTP server and stund" shown_device start_servers
else
  skip "start the device, an HTTP server and stund" \
    "(needs the packages $servers_missing: install them as root, or run the demo with root or sudo)"
  servers_skipped="(the servers were not started: see the first step)"
fi

# The guest profile that quennic_app's sessions use comes with the built-in resources.
shown_resources() { echo "installed into the data directory $home"; }
step "install the built-in resources" shown_resources quennic --install-static-resources "$home"

shown_devices() {
  grep -qx "$device_id" "$work/out" || return 1
  echo "discovered: $(paste -sd ' ' "$work/out")"
}
shown_echo() {
  grep -q "test result: 1" "$work/out" || return 1
  grep "testSize_" "$work/out"
}
shown_stream() {
  [ "$(grep -c "Sent and received " "$work/out")" -eq 50 ] || return 1
  echo "50 greetings came back; the last: $(grep "Sent and received " "$work/out" | tail -n 1)"
}
shown_query() {
  grep -q "1 tests executed: 1 succeeded" "$work/out" || return 1
  sed -n '/^{/,/^}/p' "$work/out"
}
shown_page() {
  grep -q "<p>speed=1200 mode=2 channel=5 host=$device_id</p>" "$work/out" || return 1
  grep "<p>" "$work/out"
}

# Watches a tunnel to the HTTP server behind the device, fetches the page
# through it with curl and ends the watch with an interrupt.
tunnel_get() {
  "$bin/quennic_app" --homedir "$home" -q "$device_id" --tunnel "0:localhost:$http_port" \
    >"$work/tunnel.out" 2>"$work/tunnel.err" &
  local watch=$!
  started+=("$watch")
  local fetched=1 port
  if wait_for_text "$work/tunnel.out" 60 "tunnelStatus: LOCAL (3), tunnelPort: "; then
    port=$(sed -n 's/.*tunnelStatus: LOCAL (3), tunnelPort: \([0-9]*\).*/\1/p' "$work/tunnel.out" | head -n 1)
    curl -sf --max-time 30 "http://127.0.0.1:$port/" >"$work/out" && fetched=0
    echo "curl http://127.0.0.1:$port/ through the tunnel" >"$work/err"
  else
    cp "$work/tunnel.out" "$work/out"
    cp "$work/tunnel.err" "$work/err"
  fi
  kill -INT "$watch" 2>/dev/null || true
  wait "$watch" 2>/dev/null || true
  return $fetched
}
shown_tunnel() {
  grep -qxF "$page" "$work/out" || return 1
  echo "curl got: $(cat "$work/out")"
}

lan_steps=(
  "--devices lists the device|shown_devices|--devices"
  "--echotest of 1 MiB passes|shown_echo|-q $device_id --echotest 1048576"
  "--stream echoes 50 greetings|shown_stream|-q $device_id --stream"
  "RPC query (-q) prints the device's JSON|shown_query|--rpc-interface $fixtures/uzarvo_queries.xml -q zarvo://$device_id/status.json?channel=2"
  "a device page renders through its driver|shown_page|-q zarvo://$device_id/status?channel=5"
)
lan_skipped=$servers_skipped
[ "$ZARVO_DEMO_STAGE" = namespace ] ||
  lan_skipped="(LAN discovery broadcasts, which must stay in a private network namespace; none could be made)"
for row in "${lan_steps[@]}"; do
  IFS='|' read -r name check args <<<"$row"
  if [ -z "$lan_skipped" ]; then
    # shellcheck disable=SC2086 # the arguments are words without blanks
    step "$name" "$check" quennic $args
  else
    skip "$name" "$lan_skipped"
  fi
done
if [ -z "$lan_skipped" ]; then
  step "--tunnel carries curl's GET to the HTTP server" shown_tunnel tunnel_get
else
  skip "--tunnel carries curl's GET to the HTTP server" "$lan_skipped"
fi

shown_stun() {
  grep -q "Stun mapping type" "$work/out" || return 1
  grep -E "^STUN client|Stun mapping type|Stun filtering type" "$work/out"
}
if [ -n "$servers_skipped" ]; then
  skip "--stun reports the NAT" "$servers_skipped"
elif stun_port_free; then
  step "--stun reports the NAT (stund on 127.0.0.1:$stun_port)" shown_stun quennic --stun
else
  skip "--stun reports the NAT" "(UDP port $stun_port, which the NAT analysis asks, is taken on this machine)"
fi

ran_of_all="$ran of $((ran + skipped)) steps ran"
if [ $failures -gt 0 ]; then
  echo "$ran_of_all; $failures failed."
  exit 1
fi
if [ $skipped -gt 0 ]; then
  echo "$ran_of_all, and passed; $skipped skipped."
  exit $some_skipped_status
fi
echo "$ran_of_all, and passed."

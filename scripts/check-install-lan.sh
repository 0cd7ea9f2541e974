#!/usr/bin/env bash
# The part of scripts/check-install.sh that runs in a private network
# namespace: starts the LAN test device on its loopback, then each program
# on a fresh data directory of its own, with no installed resources but the
# prefix's: the C examples, and the installed quennic_app's stream mode.
# Usage: check-install-lan.sh PREFIX TEST_DEVICE EXAMPLE...
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$1
test_device=$2
shift 2
device_id=lan-device
discovery_port=5570
# Each program's limit; the library's own limits end a failing run sooner.
run_limit=120

work=$(mktemp -d "${TMPDIR:-/tmp}/zarvo-install-lan.XXXXXX")
# started, stop_started; on exit every started process is stopped and $work removed.
source scripts/started-processes.sh

ip link set lo up
"$test_device" --device-id "$device_id" --discovery-port "$discovery_port" >"$work/device.log" 2>&1 &
started+=("$!")
for _ in $(seq 300); do
  grep -qF "test_device: $device_id answers discovery" "$work/device.log" && break
  sleep 0.1
done
grep -qF "test_device: $device_id answers discovery" "$work/device.log" || {
  cat "$work/device.log"
  exit 1
}

# fresh_data_dir NAME: a data directory whose configuration finds the device
# on the LAN and leaves the namespace for nothing else.
fresh_data_dir() {
  local dir=$work/$1
  mkdir -p "$dir"
  {
    echo "uDevicePort=$discovery_port"
    echo "clientWebServicePort=0"
    echo "disableUDPHandshake=true"
    echo "disableWebsocketHandshake=true"
  } >"$dir/zarvo_config.ini"
  echo "$dir"
}

status=0
runs=0
for example in "$@"; do
  runs=$((runs + 1))
  echo "== $example"
  timeout --kill-after=10 "$run_limit" "$example" "$(fresh_data_dir "example-$runs")" || status=1
done
echo "== $prefix/bin/quennic_app -q $device_id --stream"
quennic_out=$work/quennic.out
timeout --kill-after=10 "$run_limit" "$prefix/bin/quennic_app" --homedir "$(fresh_data_dir quennic)" \
  -q "$device_id" --stream >"$quennic_out" 2>&1 || status=1
tail -n 3 "$quennic_out"
grep -q "Sent and received " "$quennic_out" || status=1
exit $status

#!/usr/bin/env bash
# Installs the Debian packages the project needs that are missing.
# Usage: scripts/install-deps.sh [--with-tests] [package...]
#   (no option)   what building and running the library and quennic_app need
#   --with-tests  also what the tests and benchmarks need (scripts/test.sh)
#   package...    further packages (scripts/fuzz.sh names its compiler)
# A program or server that a test runs goes on test_packages, never on
# packages.
#
# Idempotent: apt-get runs only when something is missing. Runs apt-get as
# root, through sudo when not root; without either it stops and says what to
# install.
#
# Service starts are suppressed while apt-get runs: a temporary
# /usr/sbin/policy-rc.d that refuses every start (exit 101), removed again
# afterwards; an existing one is left as it is. The services of the packages
# installed here are then disabled, since Debian enables them on install:
# installing a test server (lighttpd or nginx on port 80, rsyslog) must not
# leave it running or starting at the next boot.
set -euo pipefail

packages=(
  cmake ninja-build pkg-config g++
  libboost-thread-dev libboost-system-dev libboost-filesystem-dev
  libboost-date-time-dev libboost-program-options-dev libboost-regex-dev
  libjsoncpp-dev libssl-dev libcurl4-openssl-dev libmsgsl-dev
  libwebsocketpp-dev libmxml-dev libminizip-dev zlib1g-dev
  ca-certificates
)

# The test and benchmark libraries; the openssl program makes and checks
# test certificates; iproute2's ss and ip look at sockets and addresses;
# python3 runs the TLS test server; stund, turnserver and dnsmasq are the
# STUN and DNS64 peers of the NAT analysis tests; unshare makes their namespaces;
# in.tftpd is the firmware updater's TFTP peer, behind an nftables port rewrite;
# python3-websockets plays the websocket peers and gateways; curl asks the
# client peer's debug service; gdb prints the thread stacks of a test program
# that hangs. lld links the sanitizer builds faster than the default linker.
# vde_switch, wirefilter and ethtool build the delayed, lossy link between
# two namespaces that the stream impairment runs use. nginx serves the LAN
# scenario's driver bundle on the default HTTP port. procps's sysctl turns on
# forwarding in the NAT lab's namespaces. chromium-headless-shell is the
# browser that shows the web UI's pages to the browser tests. dpkg-dev's
# dpkg-shlibdeps, which runs file, computes the Debian package's
# dependencies when the installation check makes it: without them, CPack
# writes none or stops.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl iproute2 python3
  socat rsyslog lighttpd lighttpd-mod-openssl nginx
  stun-server coturn dnsmasq-base util-linux
  tftpd-hpa nftables
  python3-websockets curl
  vde-switch vde-wirefilter ethtool procps
  gdb lld
  chromium-headless-shell
  dpkg-dev file
)

wanted=("${packages[@]}")
if [ "${1:-}" = --with-tests ]; then
  shift
  wanted+=("${test_packages[@]}")
fi
wanted+=("$@")

installed_packages() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort
}

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "Missing Debian packages: ${missing[*]}; install them as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo)
fi

policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  trap '"${as_root[@]}" rm -f "$policy"' EXIT
  trap 'exit 130' INT TERM
  printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 755 "$policy"
fi

echo "Installing: ${missing[*]}"
before=$(installed_packages)
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"

# Every package installed now, dependencies included.
mapfile -t new_packages < <(comm -13 <(echo "$before") <(installed_packages))
[ ${#new_packages[@]} -gt 0 ] || exit 0
while read -r file; do
  name=${file##*/}
  case "$file" in
    /etc/init.d/*)
      "${as_root[@]}" update-rc.d "$name" disable >/dev/null 2>&1 || true ;;
    /lib/systemd/system/*.service | /lib/systemd/system/*.socket | \
    /usr/lib/systemd/system/*.service | /usr/lib/systemd/system/*.socket)
      if [ -f "$file" ] && [ ! -L "$file" ] && [[ $name != *@* ]] && command -v systemctl >/dev/null; then
        "${as_root[@]}" systemctl disable --quiet "$name" >/dev/null 2>&1 || true
      fi ;;
  esac
done < <(dpkg -L "${new_packages[@]}" 2>/dev/null)

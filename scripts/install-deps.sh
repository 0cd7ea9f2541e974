#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with, and
# any packages named as arguments (scripts/fuzz.sh names its compiler).
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build pkg-config g++
  libboost-thread-dev libboost-system-dev libboost-filesystem-dev
  libboost-date-time-dev libboost-program-options-dev libboost-regex-dev
  libjsoncpp-dev libssl-dev libcurl4-openssl-dev libmsgsl-dev
  libwebsocketpp-dev libmxml-dev libminizip-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl ca-certificates python3
  socat iproute2 rsyslog lighttpd lighttpd-mod-openssl
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/bin/sh
# Runs a test program in a private network namespace whose only interface is
# lo, up, with 127.0.0.1 and 127.0.0.2 (glibc's AI_ADDRCONFIG does not count
# 127.0.0.1 alone as a configured IPv4 address). Nothing it sends can leave
# the machine. Without root the program runs as it is and skips itself.
set -e
if [ "$(id -u)" != 0 ]; then
  exec "$@"
fi
exec unshare -n sh -c 'ip link set lo up && ip addr add 127.0.0.2/8 dev lo && exec "$@"' netns_run "$@"

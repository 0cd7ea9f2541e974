# Sourced by the scripts that start servers of their own (demo.sh, bench.sh)
# once $work names their temporary directory: they add the pid of each
# process they start to `started`; stop_started ends them all, by their
# pids, and on exit or an interrupt they are stopped and $work is removed.
started=()

# A process started as the leader of a session of its own (setsid) is
# stopped with its whole group; any other by its pid alone.
stop_started() {
  local pid
  for pid in "${started[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${started[@]}"; do
    # Bounded: a process that ignores SIGTERM for 5 s is killed.
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  started=()
}

# A free port on 127.0.0.1 (tcp or udp).
free_port() {
  python3 -c 'import socket, sys
kind = socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM
s = socket.socket(socket.AF_INET, kind)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])' "$1"
}

finish() {
  stop_started
  rm -rf "$work"
}
trap finish EXIT
trap 'echo "Interrupted" >&2; exit 130' INT TERM

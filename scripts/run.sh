#!/usr/bin/env bash
# Builds the command-line client quennic_app (installing what building and
# running need) and runs it with the arguments given; the exit status is the
# client's. Build output goes to standard error, so that standard output
# holds only what the client writes. ZARVO_BUILD_DIR names the build
# directory; one that is configured already is used as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh quennic_app >&2

build=${ZARVO_BUILD_DIR:-build/release}

# The data directory the client will use: --homedir's, else the default one
# under HOME (none without HOME: the client then refuses to start).
data_dir_of() {
  local dir=${HOME:+$HOME/.zarvo}
  while [ $# -gt 0 ]; do
    case $1 in
      -H|--homedir) dir=${2:-}; shift ;;
      --homedir=*) dir=${1#--homedir=} ;;
      -H*) dir=${1#-H} ;;
    esac
    shift
  done
  printf '%s' "$dir"
}

# Whether the client takes these arguments and goes on to start the library
# (not for --help or --version, nor for arguments it refuses); it says so
# without starting anything, and the run itself then says why not.
starts_library() {
  QUENNIC_APP_CHECK_ARGUMENTS_ONLY=1 "$build/bin/quennic_app" "$@" >/dev/null 2>&1
}

# A data directory whose certificate store lacks the built-in roots or the
# guest profile gets them first, so that the first run can open a guest
# session without a portal. A failed installation is left to the run
# itself to report.
data_dir=$(data_dir_of "$@")
if [ -n "$data_dir" ] && { [ -d "$data_dir" ] || [ ! -e "$data_dir" ]; } && starts_library "$@"; then
  for resource in roots/ca.crt users/guest.crt users/guest.key; do
    if [ ! -f "$data_dir/$resource" ]; then
      "$build/bin/quennic_app" --homedir "$data_dir" --install-static-resources "$data_dir" >&2 || true
      break
    fi
  done
fi

exec "$build/bin/quennic_app" "$@"

#!/usr/bin/env bash
# Builds the command-line client quennic_app (installing what building and
# running need) and runs it with the arguments given; the exit status is the
# client's. Build output goes to standard error, so that standard output
# holds only what the client writes. ZARVO_BUILD_DIR names the build
# directory; one that is configured already is used as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh quennic_app >&2

exec "${ZARVO_BUILD_DIR:-build/release}/bin/quennic_app" "$@"

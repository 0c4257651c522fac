#!/bin/sh
# Sets up the machine, builds the default preset and runs the demo client.
# QMD_JOBS sets the parallel build jobs (default: every CPU).
set -eu
. "$(dirname "$0")/env.sh"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
exec build/default/demo/qmd_demo "$@"

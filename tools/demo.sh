#!/bin/sh
# Sets up the machine, builds the default preset and runs the demo client.
set -eu
. "$(dirname "$0")/env.sh"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/default/demo/qmd_demo "$@"

#!/bin/sh
# Sets up the machine, builds the default preset and runs the demo client.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
sh tools/setup.sh
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/default/demo/qmd_demo "$@"

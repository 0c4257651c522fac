# Sourced by the demo and test commands: sets the machine up and points
# ccache at this checkout, so a fresh clone in another folder still hits.
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
sh tools/setup.sh
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
# The test suites build on a precompiled header; ccache caches them only when
# it may leave the header's macros and time stamps to it.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
# Parallel build and test jobs; QMD_JOBS sets them (default: every CPU).
jobs="${QMD_JOBS:-$(nproc)}"

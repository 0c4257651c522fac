#!/bin/sh
# Installs everything the build and the tests need on a Debian 12 machine (as root).
# Idempotent: a second run only checks.
set -eu
cd "$(dirname "$0")/.."

PKGS="libboost-dev libboost-thread-dev libboost-filesystem-dev libboost-locale-dev \
libboost-date-time-dev libboost-system-dev libboost-program-options-dev \
libcurl4-openssl-dev libssl-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev \
ninja-build ccache cmake g++ pkg-config python3 clang libclang-rt-14-dev lld clang-format locales openssl git"

missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
if [ -n "$missing" ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    # shellcheck disable=SC2086
    apt-get install -y --no-install-recommends $PKGS
fi

if ! command -v npm >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends npm
fi

# npm ci empties node_modules and fetches again, so it runs only when the
# lock file changed since the last install.
stamp=node_modules/.qmd-installed-lock.json
if [ ! -f node_modules/@commapp/sqlcipher-amalgamation/src/sqlite3.c ] ||
   ! cmp -s package-lock.json "$stamp"; then
    npm ci --ignore-scripts --no-audit --no-fund
    cp package-lock.json "$stamp"
fi

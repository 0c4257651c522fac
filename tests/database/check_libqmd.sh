#!/bin/sh
# libqmd carries its own SQLCipher, hidden: it exports no SQLite symbol and
# loads no system SQLite (the client may carry a different one).
# Usage: check_libqmd.sh exports|dependencies LIBRARY
set -eu
what="$1"
lib="$2"
if [ ! -f "$lib" ]; then
    echo "$lib not found"
    exit 1
fi
case "$what" in
exports)
    found="$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -E '^(sqlite3|sqlcipher)' || true)"
    if [ -n "$found" ]; then
        echo "$lib exports SQLite symbols:"
        echo "$found" | head -20
        exit 1
    fi
    ;;
dependencies)
    if readelf -d "$lib" | grep NEEDED | grep -i sqlite; then
        echo "$lib needs a system SQLite"
        exit 1
    fi
    if ldd "$lib" | grep -i sqlite; then
        echo "$lib loads a system SQLite"
        exit 1
    fi
    ;;
*)
    echo "unknown check $what"
    exit 2
    ;;
esac
echo "$what: ok"

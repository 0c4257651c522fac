#!/bin/sh
# Sets up the machine, builds every preset and runs the test suite under each.
# QMD_PRESETS narrows the presets (default: "default asan tsan").
set -eu
. "$(dirname "$0")/env.sh"
jobs="$(nproc)"

status=0
for preset in ${QMD_PRESETS:-default asan tsan}; do
    echo "=== preset $preset ==="
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    launcher=""
    # ThreadSanitizer cannot map its shadow under high ASLR entropy.
    if [ "$preset" = tsan ]; then launcher="setarch $(uname -m) -R"; fi
    $launcher ctest --preset "$preset" -j "$jobs" --timeout 600 || status=1
done

# The fuzz targets, built with clang and run briefly (QMD_FUZZ_SECONDS, 0
# skips); a finding fails the run. New inputs and findings stay in build/fuzz.
fuzz_seconds="${QMD_FUZZ_SECONDS:-30}"
if [ "$fuzz_seconds" -gt 0 ]; then
    echo "=== fuzz ${fuzz_seconds} s ==="
    if cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$jobs"; then
        mkdir -p build/fuzz/corpus
        build/fuzz/fuzz/mojom/qmd_mojom_fuzzer -max_total_time="$fuzz_seconds" -print_final_stats=1 \
            -artifact_prefix=build/fuzz/ build/fuzz/corpus fuzz/mojom/seeds || status=1
        mkdir -p build/fuzz/corpus_sdk_json
        build/fuzz/fuzz/sdk/qmd_sdk_json_fuzzer -max_total_time="$fuzz_seconds" -print_final_stats=1 \
            -artifact_prefix=build/fuzz/ build/fuzz/corpus_sdk_json fuzz/sdk/seeds || status=1
        for target in gzip header dns; do
            mkdir -p "build/fuzz/corpus_http_$target"
            "build/fuzz/fuzz/http/qmd_http_${target}_fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
                -artifact_prefix=build/fuzz/ "build/fuzz/corpus_http_$target" "fuzz/http/seeds/$target" || status=1
        done
        mkdir -p build/fuzz/corpus_config_reply
        build/fuzz/fuzz/config/qmd_config_reply_fuzzer -max_total_time="$fuzz_seconds" -print_final_stats=1 \
            -artifact_prefix=build/fuzz/ build/fuzz/corpus_config_reply fuzz/config/seeds || status=1
    else
        status=1
    fi
fi
exit $status

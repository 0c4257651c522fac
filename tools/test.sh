#!/bin/sh
# Sets up the machine, builds every preset and runs the test suite under each.
# QMD_PRESETS narrows the presets (default: "default asan tsan"), QMD_JOBS
# the parallel jobs (default: every CPU), QMD_TEST_JOBS the tests at once.
set -eu
. "$(dirname "$0")/env.sh"

status=0
failed=""
# Most cases wait on child processes, pipes and timers more than they
# compute: on a small machine half as many tests again run at once as there
# are build jobs; a large one gains nothing from it but load.
if [ "$jobs" -le 4 ]; then default_test_jobs=$(((jobs * 3 + 1) / 2)); else default_test_jobs=$jobs; fi
test_jobs="${QMD_TEST_JOBS:-$default_test_jobs}"
# took WHAT: how long WHAT took, from the last mark; CI's machines are timed by these.
mark=$(date +%s)
took() {
    now=$(date +%s)
    echo "=== $1 took $((now - mark)) s ==="
    mark=$now
}

# One style for the tree (.clang-format); a drift fails the run, before any build.
if ! git ls-files '*.c' '*.cc' '*.cpp' '*.h' | grep -v '^node_modules/' | xargs -r clang-format --dry-run --Werror; then
    status=1
    failed="
format: clang-format -i on the files above"
fi
took "format check"
for preset in ${QMD_PRESETS:-default asan tsan}; do
    echo "=== preset $preset ==="
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    took "$preset build"
    launcher=""
    at_once=$test_jobs
    # ThreadSanitizer cannot map its shadow under high ASLR entropy; its cases
    # run several times slower and the longest come near their hang guard
    # when they share a CPU, so they keep one per job.
    if [ "$preset" = tsan ]; then
        launcher="setarch $(uname -m) -R"
        at_once=$jobs
    fi
    if ! $launcher ctest --preset "$preset" -j "$at_once" --timeout 600; then
        status=1
        failed="$failed
$preset: $(tr '\n' ' ' <"build/$preset/Testing/Temporary/LastTestsFailed.log" 2>/dev/null)"
    fi
    took "$preset tests"
done

# The fuzz targets, built with clang and run briefly (QMD_FUZZ_SECONDS, 0
# skips); a finding fails the run. New inputs and findings stay in build/fuzz.
fuzz_seconds="${QMD_FUZZ_SECONDS:-30}"
if [ "$fuzz_seconds" -gt 0 ]; then
    echo "=== fuzz ${fuzz_seconds} s ==="
    # fuzz_start NAME BINARY SEEDS: its corpus is build/fuzz/corpus_NAME, its
    # output build/fuzz/NAME.log. Each target runs on one CPU for a fixed
    # time, so as many run at once as there are jobs.
    fuzz_names=""
    fuzz_running=0
    fuzz_start() {
        mkdir -p "build/fuzz/corpus_$1"
        rm -f "build/fuzz/$1.rc"
        fuzz_names="$fuzz_names $1"
        (
            "build/fuzz/fuzz/$2" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
                -artifact_prefix=build/fuzz/ "build/fuzz/corpus_$1" "$3" >"build/fuzz/$1.log" 2>&1
            echo $? >"build/fuzz/$1.rc"
        ) &
        fuzz_running=$((fuzz_running + 1))
        if [ "$fuzz_running" -ge "$jobs" ]; then
            wait
            fuzz_running=0
        fi
    }
    if cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$jobs"; then
        took "fuzz build"
        fuzz_start mojom mojom/qmd_mojom_fuzzer fuzz/mojom/seeds
        fuzz_start sdk_json sdk/qmd_sdk_json_fuzzer fuzz/sdk/seeds
        for target in gzip header dns; do
            fuzz_start "http_$target" "http/qmd_http_${target}_fuzzer" "fuzz/http/seeds/$target"
        done
        fuzz_start config_reply config/qmd_config_reply_fuzzer fuzz/config/seeds
        fuzz_start hosts hosts/qmd_hosts_fuzzer fuzz/hosts/seeds
        wait
        for name in $fuzz_names; do
            echo "--- fuzz $name"
            cat "build/fuzz/$name.log"
            if [ "$(cat "build/fuzz/$name.rc" 2>/dev/null)" != 0 ]; then
                status=1
                failed="$failed
fuzz: $name"
            fi
        done
    else
        status=1
        failed="$failed
fuzz: build"
    fi
fi
if [ "$fuzz_seconds" -gt 0 ]; then took "fuzz runs"; fi
# The failures again at the very end, where a truncated log still shows them.
if [ -n "$failed" ]; then echo "=== failed tests ===$failed"; fi
exit $status

#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time, starting
# from a copy of the seed corpus in a temporary directory (the repository's
# corpus never grows). Fails on any crash, leak or broken invariant; the
# input that caused it is kept in build-fuzz/artifacts/.
#
#   fuzz/run.sh                 about 30 s per target
#   fuzz/run.sh 3600            an hour per target
#   fuzz/run.sh 3600 14         an hour per target, 14 worker processes
#
# Installs clang and libFuzzer (Debian packages) when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
workers=${2:-1}
builddir=build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)

# libclang-rt-dev brings libFuzzer and the sanitizer runtimes for clang.
# shellcheck source=tests/needpackages.sh
. tests/needpackages.sh
needpackages cmake make clang libclang-rt-dev

cmake -S fuzz -B "$builddir" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$builddir" -j "$jobs"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$builddir/artifacts"

status=0
for target in settings conversions; do
    echo "== fuzz_$target: $seconds s, $workers worker(s)"
    cp -r "fuzz/corpus/$target" "$work/$target"
    parallel=()
    if [ "$workers" -gt 1 ]; then
        parallel=(-fork="$workers")
    fi
    if ! "$builddir/fuzz_$target" "$work/$target" \
            -dict="fuzz/$target.dict" \
            -max_total_time="$seconds" \
            -timeout=10 -rss_limit_mb=2048 \
            -artifact_prefix="$builddir/artifacts/" \
            -print_final_stats=1 "${parallel[@]}" \
            >"$work/$target.log" 2>&1; then
        tail -n 60 "$work/$target.log"
        echo "== fuzz_$target FAILED; inputs in $builddir/artifacts/"
        status=1
    else
        # The last status line: executions, coverage, corpus.
        grep -E '^#[0-9]+' "$work/$target.log" | tail -n 1 || true
    fi
done
[ "$status" -eq 0 ] && echo "== fuzzing found nothing"
exit "$status"

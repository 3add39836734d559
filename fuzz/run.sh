#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time, starting
# from a copy of the seed corpus in a temporary directory (the repository's
# corpus never grows). Fails on any crash, leak or broken invariant; the
# input that caused it is kept in BUILD_DIR/artifacts/. A stage of test.sh
# (see tests/lib.sh for the convention).
#
#   fuzz/run.sh build-fuzz             about 30 s per target
#   fuzz/run.sh build-fuzz 3600        an hour per target
#   fuzz/run.sh build-fuzz 3600 14     an hour per target, 14 worker processes
#
# Installs clang and libFuzzer (Debian packages) when they are missing.
set -euo pipefail
# shellcheck source=tests/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../tests/lib.sh"

usage="$0 BUILD_DIR [SECONDS [WORKERS]]"
if [ $# -lt 1 ] || [ $# -gt 3 ]; then
    stage_usage "$usage"
fi
builddir=$(stage_dir "$1")
seconds=${2:-30}
workers=${3:-1}
case $seconds$workers in *[!0-9]*) stage_usage "$usage" ;; esac
stage_begin "fuzz $(basename "$builddir")"
cd "$repo"

# libclang-rt-dev brings libFuzzer and the sanitizer runtimes for clang.
require cmake make clang libclang-rt-dev -- clang++

say "build in $builddir"
build_tree fuzz "$builddir" -DCMAKE_CXX_COMPILER=clang++ || stage_fail "the build failed"

scratch dgrelay-fuzz
work=$scratched
mkdir -p "$builddir/artifacts"

for target in settings conversions request; do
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
        fail "fuzz_$target; inputs in $builddir/artifacts/"
    else
        # The last status line: executions, coverage, corpus.
        grep -E '^#[0-9]+' "$work/$target.log" | tail -n 1 || true
    fi
done
stage_end

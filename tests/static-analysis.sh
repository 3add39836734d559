#!/usr/bin/env bash
# Static analysis of the sources: clang-tidy with the checks of .clang-tidy
# over src/, tests/ (end-to-end suite included) and fuzz/, then cppcheck over
# the same files. Fails on any warning of either. A stage of test.sh (see
# tests/lib.sh for the convention).
#
# Usage: tests/static-analysis.sh BUILD_DIR
#   BUILD_DIR   a build tree, configured (not built) only for its
#               compile_commands.json
# Installs clang-tidy, cppcheck and what the configuration needs (Debian
# packages) when they are missing.
set -euo pipefail
# shellcheck source=tests/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

[ $# -eq 1 ] || stage_usage "$0 BUILD_DIR"
builddir=$(stage_dir "$1")
stage_begin "static-analysis $(basename "$builddir")"
cd "$repo"

require cmake make g++ libgtest-dev clang-tidy cppcheck -- clang-tidy cppcheck

echo "== clang-tidy"
cmake -S . -B "$builddir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$builddir/configure.log" 2>&1 ||
    { cat "$builddir/configure.log"; stage_fail "cmake cannot configure $builddir"; }
# Every source the build compiles, as the build compiles it.
mapfile -t sources < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' \
    "$builddir/compile_commands.json" | sort -u)
[ "${#sources[@]}" -gt 0 ] || stage_fail "no sources in $builddir/compile_commands.json"
scratch dgrelay-tidy
work=$scratched
log=$work/tidy.log
# .clang-tidy turns every warning into an error, so a warning fails the run.
tidy=0
printf '%s\0' "${sources[@]}" |
    xargs -0 -P "$jobs" -n 1 clang-tidy -p "$builddir" --quiet >"$log" 2>&1 || tidy=1
# The fuzz targets need clang++ to build; clang-tidy only has to parse them.
for f in fuzz/*.cpp; do
    clang-tidy --quiet "$f" -- -std=c++17 -Wall -Wextra -Isrc >>"$log" 2>&1 || tidy=1
done
grep -v -e ' warnings\? generated\.$' -e '^Suppressed ' \
    -e '^Use -header-filter' "$log" || true
[ "$tidy" -eq 0 ] || fail "clang-tidy warns (above)"
echo "== clang-tidy: ${#sources[@]} sources and fuzz/ checked"

echo "== cppcheck"
# Suppressed, each for its reason:
suppressions=(
    # The program has one thread, and its file names follow the local time.
    --suppress=localtimeCalled
    # readdir_r is the deprecated one; each directory stream here is a
    # function's own.
    --suppress=readdirCalled
    # The house style writes plain loops.
    --suppress=useStlAlgorithm
    # Table fields are read through GetParam() and in the name generators of
    # INSTANTIATE_TEST_SUITE_P, which cppcheck does not follow.
    --suppress='unusedStructMember:tests/*'
    # Tables defined together with their row type; they are local and read by
    # one loop, so const would change nothing.
    --suppress='constVariable:tests/*'
    # 'earlier' is read in ASSERT_TRUE(writefile(path, earlier)) inside the
    # loop; cppcheck misses the use through the macro.
    --suppress='unreadVariable:tests/e2e/e2e_spyfile.cpp'
)
if ! cppcheck --enable=warning,style,performance,portability \
        --error-exitcode=1 --inline-suppr --std=c++17 --language=c++ \
        --library=googletest --library=posix -q -j "$jobs" \
        "${suppressions[@]}" -I src src tests fuzz; then
    fail "cppcheck warns (above)"
fi

stage_end

#!/usr/bin/env bash
# Static analysis of the sources: clang-tidy with the checks of .clang-tidy
# over src/, tests/ (end-to-end suite included) and fuzz/, and over the
# sources of the Windows program as mingw-w64 compiles them (the Windows
# layers, and the Windows side of the shared sources), then cppcheck over
# src/, tests/ and fuzz/. Fails on any warning of either. A stage of test.sh (see
# tests/lib.sh for the convention).
#
# Usage: tests/static-analysis.sh BUILD_DIR
#   BUILD_DIR   a build tree, configured (not built) only for its
#               compile_commands.json; BUILD_DIR/mingw the same for the
#               Windows program
# Installs clang-tidy, cppcheck, the mingw-w64 compiler and what the
# configuration needs (Debian packages) when they are missing.
set -euo pipefail
# shellcheck source=tests/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

stage_tree static-analysis "$@"
cd "$repo"

mingwcxx=x86_64-w64-mingw32-g++-posix
require cmake make g++ libgtest-dev clang-tidy cppcheck g++-mingw-w64-x86-64-posix -- \
    clang-tidy cppcheck "$mingwcxx"

echo "== clang-tidy"
cmake -S . -B "$builddir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$builddir/configure.log" 2>&1 ||
    { cat "$builddir/configure.log"; stage_fail "cmake cannot configure $builddir"; }
# The Windows program's tree: the program alone (its tests are the same
# sources as the Linux ones'), configured with the mingw-w64 toolchain.
mingwdir=$builddir/mingw
mkdir -p "$mingwdir"
cmake -S . -B "$mingwdir" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" \
    -DDGRELAY_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$mingwdir/configure.log" 2>&1 ||
    { cat "$mingwdir/configure.log"; stage_fail "cmake cannot configure $mingwdir for mingw-w64"; }

# dbsources DIR: every source the build in DIR compiles, a line each.
dbsources() {
    sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$1/compile_commands.json" | sort -u
}
mapfile -t sources < <(dbsources "$builddir")
[ "${#sources[@]}" -gt 0 ] || stage_fail "no sources in $builddir/compile_commands.json"
mapfile -t windows < <(dbsources "$mingwdir")
[ "${#windows[@]}" -gt 0 ] || stage_fail "no sources in $mingwdir/compile_commands.json"
# clang parses the Windows sources for mingw-w64's target, with the C++
# library of its g++: clang finds mingw-w64's C headers itself, but not the
# C++ headers of a g++ whose version directory is named 12-posix.
mingwargs=(--extra-arg=--target=x86_64-w64-mingw32)
while IFS= read -r dir; do
    mingwargs+=("--extra-arg=-isystem$dir")
done < <("$mingwcxx" -xc++ -E -v - </dev/null 2>&1 |
    sed -n '/^#include <\.\.\.> search starts here:$/,/^End of search list\.$/s/^ \(.*\/c++.*\)$/\1/p')
[ "${#mingwargs[@]}" -gt 1 ] || stage_fail "$mingwcxx names no C++ header directory"
scratch dgrelay-tidy
work=$scratched
log=$work/tidy.log
# .clang-tidy turns every warning into an error, so a warning fails the run.
tidy=0
printf '%s\0' "${sources[@]}" |
    xargs -0 -P "$jobs" -n 1 clang-tidy -p "$builddir" --quiet >"$log" 2>&1 || tidy=1
printf '%s\0' "${windows[@]}" |
    xargs -0 -P "$jobs" -n 1 clang-tidy -p "$mingwdir" --quiet "${mingwargs[@]}" >>"$log" 2>&1 ||
    tidy=1
# The fuzz targets need clang++ to build; clang-tidy only has to parse them.
for f in fuzz/*.cpp; do
    clang-tidy --quiet "$f" -- -std=c++17 -Wall -Wextra -Isrc >>"$log" 2>&1 || tidy=1
done
grep -v -e ' warnings\? generated\.$' -e '^Suppressed ' \
    -e '^Use -header-filter' "$log" || true
[ "$tidy" -eq 0 ] || fail "clang-tidy warns (above)"
echo "== clang-tidy: ${#sources[@]} sources, ${#windows[@]} of the Windows program and fuzz/ checked"

echo "== cppcheck"
# Suppressed, each for its reason:
suppressions=(
    # The files' names follow the local time, which only the relay's own
    # thread reads, before the capture's writer thread starts.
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
)
if ! cppcheck --enable=warning,style,performance,portability \
        --error-exitcode=1 --inline-suppr --std=c++17 --language=c++ \
        --library=googletest --library=posix -q -j "$jobs" \
        "${suppressions[@]}" -I src src tests fuzz; then
    fail "cppcheck warns (above)"
fi

stage_end

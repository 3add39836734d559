#!/usr/bin/env bash
# Cross-builds dgrelay for 64-bit Windows with mingw-w64, runs its unit tests
# under Wine, then runs the Linux end-to-end suite against dgrelay.exe under
# Wine. A stage of test.sh (see tests/lib.sh for the convention).
#
# Usage: tests/windows-suite.sh BUILD_DIR [HOST_BUILD]
#   BUILD_DIR   the cross build tree
#   HOST_BUILD  the Linux build tree whose end-to-end suite runs against
#               the program (default: build in the repo root; the suite is
#               built there when that tree is configured)
# Environment:
#   CI=true                   missing tools are a failure, not a skip
#   DGRELAY_E2E_BINARY        the end-to-end suite to run instead of
#                             HOST_BUILD's (e2edefaults beside it)
#   DGRELAY_WINE_UNIT_FILTER  GoogleTest filter for the unit tests
#                             (default: every test)
#
# The end-to-end suite runs with DGRELAY_UNDER=wine: the cases that Wine
# cannot carry skip there, each with its reason.
# The tools come from apt-get when they are missing. Wine runs in a private
# prefix in a temporary directory; its wineserver is ended on every exit.
set -euo pipefail
# shellcheck source=tests/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    stage_usage "$0 BUILD_DIR [HOST_BUILD]"
fi
builddir=$(stage_dir "$1")
hostbuild=${2:-$repo/build}
stage_begin "windows-suite $(basename "$builddir")"

# Debian packages: the 64-bit mingw-w64 C and C++ compilers (posix thread
# model), the GoogleTest source tree, and the 64-bit Wine with its launcher
# (which runs 64-bit programs only when the 64-bit loader, wine64, is there).
require g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
        binutils-mingw-w64-x86-64 googletest wine wine64 cmake -- \
        x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc-posix \
        x86_64-w64-mingw32-objdump wine wineboot wineserver cmake \
        "$gtestsource/CMakeLists.txt"

# A private Wine prefix, so that the wineserver ended at exit is this
# script's.
scratch dgrelay-wine
export WINEPREFIX=$scratched
export WINEDEBUG=-all
# wineserver -k returns before the server is gone; -w waits for it. (Runs
# before the prefix is removed: at_exit runs the last registered first.)
at_exit 'wineserver -k >/dev/null 2>&1 || true; timeout 30 wineserver -w >/dev/null 2>&1 || true'

cross_build "$builddir" mingw-w64

exe=$builddir/dgrelay.exe
unitexe=$builddir/tests/unittests.exe

# The programs may import DLLs of Windows itself only.
for f in "$exe" "$unitexe"; do
    dlls=$(x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p')
    foreign=$(printf '%s\n' "$dlls" |
        grep -viE '^(kernel32|msvcrt|ws2_32|advapi32|iphlpapi|user32|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$' |
        tr '\n' ' ' || true)
    [ -z "$foreign" ] || stage_fail "$(basename "$f") needs DLLs beyond Windows' own: $foreign"
done
say "dgrelay.exe imports: $(x86_64-w64-mingw32-objdump -p "$exe" |
    sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')"

say "initialising the Wine prefix"
timeout 300 wineboot -i >/dev/null 2>&1 || true

say "unit tests under Wine"
DGRELAY_UNDER=wine run_gtest "$builddir/tests" "unit tests under Wine" \
    timeout 600 wine "$unitexe" --gtest_filter="${DGRELAY_WINE_UNIT_FILTER:-*}"

# The end-to-end suite is a Linux program; it starts the program under
# test with the command in DGRELAY_COMMAND. A file-size limit is a signal
# to Wine's own process, which the Windows program cannot ignore: the
# fixture starts it with SIGXFSZ ignored (DGRELAY_E2E_IGNORE_SIGXFSZ), and
# the program then meets the limit as a failed write, as it would meet a
# full disk on Windows.
# Half as many cases at a time as there are cores: under Wine a relay is
# slow and its sockets outlive it in wineserver for a while, so with many
# cases at once a datagram or a bind meant for one case's port met another
# case that had got the same port since.
if find_e2e_suite "$hostbuild"; then
    e2e_environment=(DGRELAY_E2E_IGNORE_SIGXFSZ=1)
    e2e_against "$builddir/e2e-wine" wine 600 "$(((jobs + 1) / 2))" wine "$exe"
else
    stage_skip "no end-to-end suite in $e2esuite (build the Linux tree first)"
fi
stage_end

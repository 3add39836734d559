#!/usr/bin/env bash
# Cross-builds dgrelay for 64-bit Windows with mingw-w64, runs its unit tests
# under Wine, then runs the Linux end-to-end suite against dgrelay.exe under
# Wine.
#
# Usage: tests/windows-suite.sh [build-dir [e2e-binary]]
#   build-dir   the cross build tree (default: build-windows in the repo root)
#   e2e-binary  the Linux build of the end-to-end suite (default: the
#               DGRELAY_E2E_BINARY variable, else build/tests/e2e/e2etests
#               in the repo root, built there when that tree is configured)
# Environment:
#   CI=true                     missing tools are a failure, not a skip
#   DGRELAY_WINE_UNIT_FILTER    GoogleTest filter for the unit tests
#                               (default: every test)
#   DGRELAY_WINE_E2E_FILTER     GoogleTest filter for the end-to-end run
#                               (default: all but the known Wine gaps below;
#                               "*" runs every test)
#   DGRELAY_WINE_E2E_DEFAULTS=0 leaves out the test of the built-in settings,
#                               which needs the fixed ports 27254 to 27256
#
# The tools come from apt-get when they are missing. Wine runs in a private
# prefix in a temporary directory; its wineserver is ended on every exit.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
builddir=${1:-$root/build-windows}
mkdir -p "$builddir"
builddir=$(cd "$builddir" && pwd)
e2ebinary=${2:-${DGRELAY_E2E_BINARY:-}}
linuxbuild=$root/build
jobs=$(nproc 2>/dev/null || echo 2)
ci=${CI:-false}

# Debian packages: the 64-bit mingw-w64 C and C++ compilers (posix thread
# model), the GoogleTest source tree, and the 64-bit Wine with its launcher.
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
          binutils-mingw-w64-x86-64 googletest wine wine64 cmake)
tools=(x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc-posix
       x86_64-w64-mingw32-objdump wine wineboot wineserver cmake)
gtestsource=/usr/src/googletest

say() { printf 'windows-suite: %s\n' "$*"; }

# The launcher runs 64-bit programs only when the 64-bit loader is there.
extramissing() {
    command -v wine64 >/dev/null 2>&1 ||
        dpkg-query -W -f='${Status}' wine64 2>/dev/null | grep -q 'ok installed' ||
        echo wine64
}

# shellcheck source=tests/crosstools.sh
. "$root/tests/crosstools.sh"
needtools

# A private Wine prefix, so that the wineserver ended below is this script's.
WINEPREFIX=$(mktemp -d -t dgrelay-wine.XXXXXX)
export WINEPREFIX
export WINEDEBUG=-all
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    # wineserver -k returns before the server is gone; -w waits for it.
    timeout 30 wineserver -w >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say "cross build in $builddir"
cmake -S "$root" -B "$builddir" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DDGRELAY_GTEST_FROM_SOURCE=ON \
    -DDGRELAY_GTEST_SOURCE_DIR="$gtestsource" \
    -DDGRELAY_E2E=OFF >/dev/null
cmake --build "$builddir" -j "$jobs" --target dgrelay unittests >/dev/null

exe=$builddir/dgrelay.exe
unitexe=$builddir/tests/unittests.exe

# The programs may import DLLs of Windows itself only.
for f in "$exe" "$unitexe"; do
    dlls=$(x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p')
    foreign=$(printf '%s\n' "$dlls" |
        grep -viE '^(kernel32|msvcrt|ws2_32|advapi32|user32|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$' |
        tr '\n' ' ' || true)
    if [ -n "$foreign" ]; then
        say "FAIL: $(basename "$f") needs DLLs beyond Windows' own: $foreign"
        exit 1
    fi
done
say "dgrelay.exe imports: $(x86_64-w64-mingw32-objdump -p "$exe" |
    sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')"

say "initialising the Wine prefix"
timeout 300 wineboot -i >/dev/null 2>&1 || true

# Every stage runs; the script fails at the end if any of them failed.
failures=()

say "unit tests under Wine"
unitrc=0
(cd "$builddir/tests" &&
    timeout 600 wine "$unitexe" --gtest_filter="${DGRELAY_WINE_UNIT_FILTER:-*}") ||
    unitrc=$?
[ "$unitrc" = 0 ] || failures+=("unit tests (status $unitrc)")

# The end-to-end suite is a Linux program; it starts the program under test
# with the command in DGRELAY_COMMAND, split on spaces.
if finde2ebinary; then
    case "$exe" in
        *' '*) say "FAIL: the path of dgrelay.exe has a blank: $exe"; exit 1 ;;
    esac
    export DGRELAY_COMMAND="wine $exe"
    # The cases skip what Wine cannot show (see tests/e2e/gaps.h).
    export DGRELAY_UNDER=wine

    # Known Wine gaps, not faults of the program. Wine drops the refusal
    # (ICMP port unreachable) of a connected UDP socket: its select never
    # shows it and recv and send do not return it (only SO_ERROR keeps it),
    # so a missing primary does not end the run there, as it does on Windows
    # (select readable, then recv fails with WSAECONNRESET).
    winegaps=relaytest.nothingattheprimaryendstherunwhenrepliesarerelayed
    winegaps="$winegaps:faults/primarygoesaway.whatitgotwasrelayedthentherunends/*"
    # Wine, started with standard descriptors closed, gives their numbers to
    # files of its own and does not run the program at all.
    winegaps="$winegaps:edges/closeddescriptors.*"
    # Wine's pipe handles ignore the no-wait mode, so a console pipe that
    # nobody reads still holds the program up there (the README says so).
    winegaps="$winegaps:edgetest.aconsolenobodyreadsstallsnothing"
    # A relay that polls under Wine spends much of its time waiting for
    # Wine's server, so it is often seen asleep; the waiting cases still
    # run.
    winegaps="$winegaps:limits/idle.*/polling"
    # Wine's sockets are made by its server, which runs outside the network
    # namespace a test makes for itself; and Wine binds any address.
    winegaps="$winegaps:ownaddress.*:edges/rejecteddestination.*:edges/batchsendfailure.*"
    # These run the program as another user, for whom root's Wine prefix is
    # not usable.
    winegaps="$winegaps:cases/unwritabledirectory.*/readonly:faults/unreadablefile.*/nopermission"
    filter=${DGRELAY_WINE_E2E_FILTER:--$winegaps}
    # A file-size limit is a signal to Wine's own process, which the Windows
    # program cannot ignore: the fixture starts it with SIGXFSZ ignored, and
    # the program then meets the limit as a failed write, as it would meet a
    # full disk on Windows.
    export DGRELAY_E2E_IGNORE_SIGXFSZ=1

    say "end-to-end suite against $DGRELAY_COMMAND (filter $filter)"
    e2erc=0
    timeout 3000 "$e2ebinary" --gtest_filter="$filter" || e2erc=$?
    [ "$e2erc" = 0 ] || failures+=("end-to-end suite (status $e2erc)")

    defaults=$(dirname "$e2ebinary")/e2edefaults
    if [ "${DGRELAY_WINE_E2E_DEFAULTS:-1}" != 0 ] && [ -x "$defaults" ]; then
        say "end-to-end test of the built-in settings against $DGRELAY_COMMAND"
        defaultsrc=0
        timeout 600 "$defaults" || defaultsrc=$?
        [ "$defaultsrc" = 0 ] || failures+=("built-in settings test (status $defaultsrc)")
    fi
fi

if [ "${#failures[@]}" -gt 0 ]; then
    for f in "${failures[@]}"; do
        say "FAILED: $f"
    done
    exit 1
fi
say "all stages passed"

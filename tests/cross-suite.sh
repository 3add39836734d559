#!/usr/bin/env bash
# Cross-builds dgrelay for another Linux architecture with Debian's cross
# compiler, runs its unit tests under qemu user mode, runs the Linux
# end-to-end suite against the emulated program, and, for the architectures
# that have a package, checks the Debian package of the cross build.
#
# Usage: tests/cross-suite.sh ARCH [build-dir [e2e-binary]]
#   ARCH        aarch64 (or arm64), armhf, or s390x (big-endian)
#   build-dir   the cross build tree (default: build-ARCH in the repo root)
#   e2e-binary  the Linux build of the end-to-end suite (default: the
#               DGRELAY_E2E_BINARY variable, else build/tests/e2e/e2etests
#               in the repo root, built there when that tree is configured)
# Environment:
#   CI=true     missing tools are a failure, not a skip
#
# The tools come from apt-get when they are missing. The emulator is named
# in every command that starts a program of the target (CMake's
# CMAKE_CROSSCOMPILING_EMULATOR for the unit tests, DGRELAY_COMMAND for the
# end-to-end suite), so the host needs no binfmt_misc entry for it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arch=${1:-}
# triple: Debian's cross compiler; qemu: the emulator; machine: readelf's
# name of the target; debarch: the Debian architecture of its package, empty
# for one that is tested but not packaged.
case $arch in
    aarch64 | arm64)
        arch=aarch64 triple=aarch64-linux-gnu qemu=qemu-aarch64-static
        machine=AArch64 debarch=arm64 ;;
    armhf)
        triple=arm-linux-gnueabihf qemu=qemu-arm-static
        machine=ARM debarch=armhf ;;
    s390x)
        triple=s390x-linux-gnu qemu=qemu-s390x-static
        machine='IBM S/390' debarch="" ;;
    *)
        echo "usage: $0 aarch64|armhf|s390x [build-dir [e2e-binary]]" >&2
        exit 2 ;;
esac
builddir=${2:-$root/build-$arch}
mkdir -p "$builddir"
builddir=$(cd "$builddir" && pwd)
e2ebinary=${3:-${DGRELAY_E2E_BINARY:-}}
linuxbuild=$root/build
jobs=$(nproc 2>/dev/null || echo 2)
ci=${CI:-false}

# Debian packages: the target's C and C++ cross compilers and binutils,
# qemu's user-mode emulators, and the GoogleTest source tree.
packages=("g++-$triple" "gcc-$triple" "binutils-$triple" qemu-user-static
          googletest binutils cmake)
tools=("$triple-g++" "$triple-gcc" "$triple-strip" "$qemu" readelf cmake ctest)
gtestsource=/usr/src/googletest

say() { printf 'cross-suite %s: %s\n' "$arch" "$*"; }

# shellcheck source=tests/crosstools.sh
. "$root/tests/crosstools.sh"
needtools
qemupath=$(command -v "$qemu")

say "cross build in $builddir"
cmake -S "$root" -B "$builddir" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$triple.cmake" \
    -DDGRELAY_GTEST_FROM_SOURCE=ON \
    -DDGRELAY_GTEST_SOURCE_DIR="$gtestsource" \
    -DDGRELAY_E2E=OFF >/dev/null
cmake --build "$builddir" -j "$jobs" --target dgrelay unittests >/dev/null

exe=$builddir/dgrelay
unitexe=$builddir/tests/unittests

# The programs are for the target and linked statically: no program
# interpreter, no shared library.
for f in "$exe" "$unitexe"; do
    header=$(readelf -h "$f")
    if ! printf '%s\n' "$header" | grep -q "^ *Machine: *$machine\$"; then
        say "FAIL: $(basename "$f") is not a $machine program:" \
            "$(printf '%s\n' "$header" | sed -n 's/^ *Machine: *//p')"
        exit 1
    fi
    if readelf -lW "$f" | grep -q 'program interpreter' ||
        readelf -dW "$f" | grep -q '(NEEDED)'; then
        say "FAIL: $(basename "$f") is linked dynamically"
        exit 1
    fi
done
say "dgrelay: $machine, $(readelf -h "$exe" | sed -n 's/^ *Data: *[^,]*, *//p'), static," \
    "$(readelf -h "$exe" | sed -n 's/^ *Type: *//p')"

# Every stage runs; the script fails at the end if any of them failed.
failures=()

say "unit tests under $qemu"
unitrc=0
(cd "$builddir" && ctest -j "$jobs" --output-on-failure --timeout 300) || unitrc=$?
[ "$unitrc" = 0 ] || failures+=("unit tests (status $unitrc)")

# The end-to-end suite is a host program; it starts the program under test
# with the command in DGRELAY_COMMAND, split on spaces.
if finde2ebinary; then
    e2ebinary=$(cd "$(dirname "$e2ebinary")" && pwd)/$(basename "$e2ebinary")
    defaults=$(dirname "$e2ebinary")/e2edefaults
    # The words go into DGRELAY_COMMAND and a CTest file unquoted.
    for p in "$qemupath" "$exe" "$e2ebinary"; do
        case $p in
            *[[:space:]\;\"\\\$]*)
                say "FAIL: a path holds a blank or one of ; \" \\ \$: $p"
                exit 1 ;;
        esac
    done
    command="$qemupath $exe"

    # The suite runs as a CTest run of its own: the cases in shards
    # (GoogleTest's GTEST_TOTAL_SHARDS), which mostly wait for datagrams
    # and so run side by side even on two cores, and the test of the
    # built-in settings under the same lock on the fixed ports as in the
    # Linux tree (its fixture also takes the file lock that every build's
    # run of it shares).
    shards=$((jobs * 2))
    [ "$shards" -ge 4 ] || shards=4
    [ "$shards" -le 16 ] || shards=16
    e2edir=$builddir/e2e-emulated
    mkdir -p "$e2edir"
    {
        echo "# The end-to-end suite against: $command"
        for ((i = 0; i < shards; i++)); do
            echo "add_test(e2e.shard$i \"$e2ebinary\")"
            echo "set_tests_properties(e2e.shard$i PROPERTIES TIMEOUT 1200 ENVIRONMENT" \
                "\"DGRELAY_COMMAND=$command;GTEST_TOTAL_SHARDS=$shards;GTEST_SHARD_INDEX=$i\")"
        done
        if [ -x "$defaults" ]; then
            echo "add_test(builtindefaults \"$defaults\")"
            echo "set_tests_properties(builtindefaults PROPERTIES TIMEOUT 180" \
                "RESOURCE_LOCK dgrelay_default_ports ENVIRONMENT \"DGRELAY_COMMAND=$command\")"
        fi
    } >"$e2edir/CTestTestfile.cmake"
    [ -x "$defaults" ] || failures+=("no test of the built-in settings at $defaults")

    say "end-to-end suite against $command ($shards shards)"
    e2erc=0
    (cd "$e2edir" && ctest -j "$shards" --output-on-failure) || e2erc=$?
    [ "$e2erc" = 0 ] || failures+=("end-to-end suite (status $e2erc)")
fi

# The Debian package of the cross build, checked like the host's.
if [ -n "$debarch" ]; then
    say "Debian package for $debarch"
    packagerc=0
    bash "$root/tests/packaging-check.sh" deb "$builddir" "$debarch" || packagerc=$?
    [ "$packagerc" = 0 ] || failures+=("package check for $debarch (status $packagerc)")
fi

if [ "${#failures[@]}" -gt 0 ]; then
    for f in "${failures[@]}"; do
        say "FAILED: $f"
    done
    exit 1
fi
say "all stages passed"

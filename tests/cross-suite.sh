#!/usr/bin/env bash
# Cross-builds dgrelay for another Linux architecture with Debian's cross
# compiler, runs its unit tests under qemu user mode, runs the Linux
# end-to-end suite against the emulated program, and, for the architectures
# that have a package, checks the Debian package of the cross build. A
# stage of test.sh (see tests/lib.sh for the convention).
#
# Usage: tests/cross-suite.sh BUILD_DIR ARCH [HOST_BUILD]
#   BUILD_DIR   the cross build tree
#   ARCH        aarch64 (or arm64), armhf, or s390x (big-endian)
#   HOST_BUILD  the Linux build tree whose end-to-end suite runs against
#               the program (default: build in the repo root; the suite is
#               built there when that tree is configured)
# Environment:
#   CI=true             missing tools are a failure, not a skip
#   DGRELAY_E2E_BINARY  the end-to-end suite to run instead of HOST_BUILD's
#                       (e2edefaults beside it)
#
# The end-to-end suite runs with DGRELAY_UNDER=qemu: the cases that qemu
# cannot carry skip there, each with its reason.
# The tools come from apt-get when they are missing. The emulator is named
# in every command that starts a program of the target (CMake's
# CMAKE_CROSSCOMPILING_EMULATOR for the unit tests, DGRELAY_COMMAND for the
# end-to-end suite), so the host needs no binfmt_misc entry for it.
set -euo pipefail
# shellcheck source=tests/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage="$0 BUILD_DIR aarch64|armhf|s390x [HOST_BUILD]"
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    stage_usage "$usage"
fi
arch=$2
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
    *) stage_usage "$usage" ;;
esac
builddir=$(stage_dir "$1")
hostbuild=${3:-$repo/build}
stage_begin "cross-suite $arch"

# Debian packages: the target's C and C++ cross compilers and binutils,
# qemu's user-mode emulators, and the GoogleTest source tree.
require "g++-$triple" "gcc-$triple" "binutils-$triple" qemu-user-static \
        googletest binutils cmake -- \
        "$triple-g++" "$triple-gcc" "$triple-strip" "$qemu" readelf cmake ctest \
        "$gtestsource/CMakeLists.txt"
qemupath=$(command -v "$qemu")

cross_build "$builddir" "$triple"

exe=$builddir/dgrelay
unitexe=$builddir/tests/unittests

# The programs are for the target and linked statically: no program
# interpreter, no shared library.
for f in "$exe" "$unitexe"; do
    header=$(readelf -h "$f")
    printf '%s\n' "$header" | grep -q "^ *Machine: *$machine\$" ||
        stage_fail "$(basename "$f") is not a $machine program:" \
            "$(printf '%s\n' "$header" | sed -n 's/^ *Machine: *//p')"
    if readelf -lW "$f" | grep -q 'program interpreter' ||
        readelf -dW "$f" | grep -q '(NEEDED)'; then
        stage_fail "$(basename "$f") is linked dynamically"
    fi
done
say "dgrelay: $machine, $(readelf -h "$exe" | sed -n 's/^ *Data: *[^,]*, *//p'), static," \
    "$(readelf -h "$exe" | sed -n 's/^ *Type: *//p')"

say "unit tests under $qemu"
DGRELAY_UNDER=qemu run_ctest "$builddir" "unit tests under $qemu" -j "$jobs" --timeout 300

# The end-to-end suite is a host program; it starts the program under test
# with the command in DGRELAY_COMMAND. Its cases mostly wait for datagrams,
# so twice as many as there are cores run side by side.
if find_e2e_suite "$hostbuild"; then
    parallel=$((jobs * 2))
    [ "$parallel" -ge 4 ] || parallel=4
    [ "$parallel" -le 16 ] || parallel=16
    e2e_against "$builddir/e2e-qemu" qemu 600 "$parallel" "$qemupath" "$builddir/dgrelay"
else
    stage_skip "no end-to-end suite in $e2esuite (build the Linux tree first)"
fi

# The Debian package of the cross build, checked like the host's.
if [ -n "$debarch" ]; then
    say "Debian package for $debarch"
    substage "package check for $debarch" \
        bash "$repo/tests/packaging-check.sh" "$builddir" --deb "$debarch"
fi
stage_end

#!/usr/bin/env bash
# Builds dgrelay and runs every test: the unit and end-to-end suites on
# Linux, the same suites built with AddressSanitizer and
# UndefinedBehaviorSanitizer, valgrind, the fuzz targets, static analysis,
# the Windows program under Wine, the arm64, armhf and big-endian s390x
# programs under qemu, and the packages.
# Installs what the tests need (Debian packages) when it is missing.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)

# Debian packages the Linux suites need.
# shellcheck source=tests/needpackages.sh
. tests/needpackages.sh
# nftables and iproute2: the end-to-end tests of firewall answers and of
# addresses of this host, in network namespaces of their own (as root).
# tshark reads the pcap files of the end-to-end tests; dnsmasq (in
# dnsmasq-base) and dig (in bind9-dnsutils) play a DNS exchange through the
# relay.
needpackages cmake make g++ libgtest-dev python3 nftables iproute2 \
    tshark dnsmasq-base bind9-dnsutils

suite() {  # suite DIR CMAKE-ARGS...: configure, build and test one tree
    local dir=$1
    shift
    echo "== $dir"
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300)
}

suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
suite build-asan -DCMAKE_BUILD_TYPE=Debug -DDGRELAY_SANITIZE=ON

# The program under valgrind memcheck: no error, no leak, no descriptor
# left open on any exit path.
bash tests/valgrind.sh build-valgrind
# The settings reader and the conversions under libFuzzer, about a minute.
bash fuzz/run.sh
# clang-tidy and cppcheck, with no warning.
bash tests/static-analysis.sh build-tidy
bash tests/windows-suite.sh build-windows build/tests/e2e/e2etests
# Cross builds under qemu user mode: unit and end-to-end suites, and the
# arm64 and armhf packages.
for arch in aarch64 armhf s390x; do
    bash tests/cross-suite.sh "$arch" "build-$arch" build/tests/e2e/e2etests
done
# The Debian package, the Windows zip (where the cross build exists), the
# manual page and the console messages named in it and in this README.
bash tests/packaging-check.sh build build-windows
echo "== all suites passed"

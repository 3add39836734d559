#!/usr/bin/env bash
# Configures and builds dgrelay with its tests on this machine, then runs
# the unit and end-to-end suites with ctest. A stage of test.sh (see
# tests/lib.sh for the convention).
#
# Usage: tests/linux-suite.sh BUILD_DIR [CMAKE_ARG...]
#   BUILD_DIR   the build tree
#   CMAKE_ARG   more arguments of its configuration, for example
#               -DCMAKE_BUILD_TYPE=Debug -DDGRELAY_SANITIZE=ON
# Installs what the suites need (Debian packages) when it is missing; a
# machine where that fails fails the stage.
set -euo pipefail
# shellcheck source=tests/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

[ $# -ge 1 ] || stage_usage "$0 BUILD_DIR [CMAKE_ARG...]"
builddir=$(stage_dir "$1")
shift
stage_begin "linux-suite $(basename "$builddir")"

# nftables and iproute2: the end-to-end tests of firewall answers and of
# addresses of this host, in network namespaces of their own (as root);
# tshark reads the pcap captures; dnsmasq (its binary alone, no service)
# and dig play DNS; socat is a client and a primary over UDP6 and UDP4;
# ethtool turns off a device's offloads; strace watches the relay's waits;
# curl is a client of the metrics endpoint; prometheus (with promtool)
# scrapes it and checks its text: the cases start a server of their own,
# on ports of their own, whatever the package's service does.
needpackages cmake make g++ libgtest-dev python3 nftables iproute2 \
    tshark dnsmasq-base bind9-dnsutils socat ethtool strace curl prometheus ||
    stage_fail "cannot install the packages the suites need"

say "build in $builddir"
build_tree "$repo" "$builddir" "$@" || stage_fail "the build failed"
run_ctest "$builddir" "ctest in $builddir" -j "$jobs" --timeout 300
stage_end

#!/usr/bin/env bash
# Builds dgrelay and runs every test: the unit and end-to-end suites on
# Linux, the same suites built with AddressSanitizer and
# UndefinedBehaviorSanitizer, valgrind, the fuzz targets, static analysis
# (of the sources, and of the scripts with shellcheck), the benchmark's load
# tools, the Windows program under Wine, the arm64, armhf and big-endian
# s390x programs under qemu, and the packages.
# Installs what the tests need (Debian packages) when it is missing.
#
# Each step is a stage (a script; tests/lib.sh has the convention). Every
# stage runs, whatever the ones before it gave; the end is a table of the
# stages and their results: pass, skip (what the machine lacks, outside CI)
# or FAIL, after the test cases that skipped, each with its reason. In CI
# (CI=true) a skipped case fails its stage unless it names a platform gap
# (Wine, qemu, valgrind). The exit status is 1 when any stage failed.
set -euo pipefail
cd "$(dirname "$0")"
lib_name=test.sh
# shellcheck source=tests/lib.sh
. tests/lib.sh

run_stage linux bash tests/linux-suite.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The service recipes of the README and the units, followed as written.
run_stage recipes bash tests/service-recipes.sh build/dgrelay
run_stage sanitizers bash tests/linux-suite.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DDGRELAY_SANITIZE=ON
# The program under valgrind memcheck: no error, no leak, no descriptor
# left open on any exit path.
run_stage valgrind bash tests/valgrind.sh build-valgrind
# The settings reader and the conversions under libFuzzer, about a minute.
run_stage fuzz bash fuzz/run.sh build-fuzz
# clang-tidy (the Linux and the Windows sources) and cppcheck, with no
# warning.
run_stage static-analysis bash tests/static-analysis.sh build-tidy
# Every shell script through shellcheck, with no finding.
run_stage shellcheck bash tests/shellcheck.sh build-shellcheck
# The benchmark's load tools, built and run for a second each.
run_stage bench-tools bash tests/bench-tools.sh build-bench
# The end-to-end suite of the Linux tree (build) against the others.
run_stage windows bash tests/windows-suite.sh build-windows build
# Cross builds under qemu user mode: unit and end-to-end suites, and the
# arm64 and armhf packages.
for arch in aarch64 armhf s390x; do
    run_stage "$arch" bash tests/cross-suite.sh "build-$arch" "$arch" build
done
# The Debian package, the Windows zip (where the cross build exists), the
# manual page and the console messages named in it and in the README.
run_stage packaging bash tests/packaging-check.sh build build-windows
stage_table

# shellcheck shell=bash
# What the test and benchmark scripts share. Sourced, never run:
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"          (a script in tests/)
# It sets repo (the repository root), jobs (parallel build and test jobs)
# and ci (true under CI=true), and brings:
#   - stages: the convention of test.sh's steps and their results;
#   - package install with apt-get;
#   - configuring and building a CMake tree (the program, a cross build,
#     the benchmark's relays and load tools);
#   - the end-to-end suite registered against another program;
#   - processes started by PID, waiting for a bound UDP port, and one
#     clean-up on exit for all of it.
#
# A stage is a script that test.sh runs (tests/linux-suite.sh,
# tests/valgrind.sh, ...). Every stage
#   - takes its arguments one way: STAGE BUILD_DIR [INPUT...], where
#     BUILD_DIR is the tree it configures and builds (absolute, or relative
#     to the directory it was started in) and each INPUT is positional, as
#     its header lists (another stage's build tree, an architecture, ...);
#     knobs come from the environment;
#   - ends with one result line, "== NAME: pass", "== NAME: skip: REASON"
#     or "== NAME: FAIL: ...", and the exit status that goes with it:
#     0 pass, 77 skip, 1 fail (2 for a usage error, before it begins).
# A stage skips when what it needs is missing and cannot be installed; in
# CI (CI=true) that is a failure instead. A stage that ends any other way
# (set -e, a signal) fails, and says so.

# Sourced once.
if [ -n "${lib_sourced:-}" ]; then
    return 0
fi
lib_sourced=1

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
ci=${CI:-false}
# The name in front of the script's messages (the stage's, or a tool's).
lib_name=${lib_name:-$(basename "$0")}

# Prints one line of the script, on standard error.
say() {
    printf '%s: %s\n' "$lib_name" "$*" >&2
}

# die TEXT: ends the script with a failure (the stage's, in a stage).
die() {
    if [ -n "$lib_stage" ]; then
        stage_fail "$*"
    fi
    say "$*"
    exit 1
}

# The processor's model name, for reports.
cpu_model() {
    awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo
}

# --- stages ------------------------------------------------------------------

failures=()        # what failed so far; the stage goes on
lib_skipped=()     # parts of the stage that were skipped
lib_result=""      # set once the result line is out
lib_stage=""

# stage_begin NAME: the script is the stage NAME from here on.
stage_begin() {
    lib_stage=$1
    lib_name=$1
    echo "== $1"
}

# fail TEXT: records a failure; the stage goes on and fails at its end.
fail() {
    echo "FAIL: $*"
    failures+=("$*")
}

# skipped TEXT: records a part of the stage that could not run here; in CI
# it is a failure.
skipped() {
    if [ "$ci" = true ]; then
        fail "$* (skipped, and CI=true)"
    else
        echo "skipped: $*"
        lib_skipped+=("$*")
    fi
}

# Writes the result line and, for test.sh, the result file; then exits.
lib_finish() {  # lib_finish STATUS TEXT
    lib_result=$2
    echo "== ${lib_stage:-$lib_name}: $2"
    if [ -n "${DGRELAY_STAGE_RESULT:-}" ]; then
        printf '%s\n' "$2" >"$DGRELAY_STAGE_RESULT" 2>/dev/null || true
    fi
    exit "$1"
}

# stage_end: ends the stage: FAIL when anything failed, else pass (naming
# the parts it skipped).
stage_end() {
    local f
    if [ "${#failures[@]}" -gt 0 ]; then
        for f in "${failures[@]}"; do
            echo "FAILED: $f"
        done
        lib_finish 1 "FAIL: $(lib_join "${failures[@]}")"
    fi
    if [ "${#lib_skipped[@]}" -gt 0 ]; then
        lib_finish 0 "pass, skipped: $(lib_join "${lib_skipped[@]}")"
    fi
    lib_finish 0 pass
}

# stage_fail TEXT: ends the stage at once with a failure.
stage_fail() {
    fail "$*"
    stage_end
}

# stage_skip REASON: ends the stage as skipped; in CI, or when something has
# failed already, it fails instead.
stage_skip() {
    if [ "$ci" = true ]; then
        stage_fail "$* (CI=true: a missing tool is a failure)"
    elif [ "${#failures[@]}" -gt 0 ]; then
        stage_fail "$*"
    fi
    echo "SKIP: $*"
    lib_finish 77 "skip: $*"
}

# substage TEXT COMMAND...: runs another stage inside this one (its result
# file is not this stage's); a failure is recorded, a skip noted.
substage() {
    local text=$1 status=0
    shift
    DGRELAY_STAGE_RESULT="" "$@" || status=$?
    case $status in
        0) ;;
        77) lib_skipped+=("$text") ;;
        *) fail "$text (status $status)" ;;
    esac
}

# Joins its arguments with "; ".
lib_join() {
    local out=$1 item
    shift
    for item in "$@"; do
        out="$out; $item"
    done
    printf '%s' "$out"
}

# stage_usage TEXT: prints the usage and exits with status 2.
stage_usage() {
    echo "usage: $*" >&2
    exit 2
}

# stage_dir DIR: the absolute path of a build tree, made if missing.
stage_dir() {
    mkdir -p "$1"
    (cd "$1" && pwd)
}

# stage_tree NAME ARG...: begins the stage of a script whose one argument
# is its build tree (the arguments ARG are the script's): exits through
# stage_usage unless there is one, sets builddir to its absolute path and
# begins the stage "NAME DIRNAME".
stage_tree() {
    [ $# -eq 2 ] || stage_usage "$0 BUILD_DIR"
    builddir=$(stage_dir "$2")
    stage_begin "$1 $(basename "$builddir")"
}

# --- packages ----------------------------------------------------------------

# installed PACKAGE: the Debian package is installed.
installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed$'
}

# needpackages PACKAGE...: installs with apt-get the Debian packages of the
# list that are not installed yet; a failed install is tried once more after
# an update of the package lists. apt-get waits up to ten minutes for the
# package system's lock, which another install may hold. Returns 1 when they
# cannot be installed (no apt-get, neither root nor sudo, or apt-get fails).
needpackages() {
    local p missing=() sudo=() log
    for p in "$@"; do
        installed "$p" || missing+=("$p")
    done
    [ "${#missing[@]}" -gt 0 ] || return 0
    command -v apt-get >/dev/null 2>&1 || return 1
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null 2>&1 || return 1
        sudo=(sudo -n)
    fi
    say "installing: ${missing[*]}"
    log=$(mktemp)
    local apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive
               apt-get -o DPkg::Lock::Timeout=600 -qq)
    local install=("${apt[@]}" install -y --no-install-recommends "${missing[@]}")
    if ! "${install[@]}" >"$log" 2>&1; then
        if ! "${apt[@]}" update >>"$log" 2>&1 ||
            ! "${install[@]}" >>"$log" 2>&1; then
            tail -n 20 "$log" >&2
            rm -f "$log"
            return 1
        fi
    fi
    rm -f "$log"
}

# missing THING...: prints the things that are not here, one a line: a word
# with a slash is a file, any other a command on PATH.
missing() {
    local t
    for t in "$@"; do
        case $t in
            */*) [ -e "$t" ] || echo "$t" ;;
            *) command -v "$t" >/dev/null 2>&1 || echo "$t" ;;
        esac
    done
}

# require PACKAGE... [-- THING[:PACKAGE]...]: installs the missing
# packages, and the package named after a thing that is missing; then
# checks the things (see missing). Skips the stage (fails it in CI) when a
# package cannot be installed or a thing is still missing.
require() {
    local packages=() things=() t absent
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        packages+=("$1")
        shift
    done
    [ $# -eq 0 ] || shift
    for t in "$@"; do
        things+=("${t%%:*}")
        case $t in
            *:*) [ -z "$(missing "${t%%:*}")" ] || packages+=("${t#*:}") ;;
        esac
    done
    needpackages "${packages[@]}" || true
    absent=$({
        for t in "${packages[@]}"; do installed "$t" || echo "$t"; done
        missing "${things[@]}"
    } | sort -u | tr '\n' ' ')
    [ -z "$absent" ] || stage_skip "missing and not installable: ${absent% }"
}

# --- builds ------------------------------------------------------------------

# build_tree SOURCE DIR [CMAKE-ARG...] [-- TARGET...]: configures the CMake
# project SOURCE in DIR and builds it (the targets named, else all) with
# $jobs jobs; under CI (CI=true) a warning is an error (DGRELAY_WERROR=ON,
# else OFF, so that a tree configured under CI does not keep it; ahead of
# the arguments, which may set it again). The output goes to
# DIR/build.log and is shown when either step fails; returns 1 then.
build_tree() {
    local source=$1 dir=$2 args=() targets=()
    shift 2
    if [ "$ci" = true ]; then
        args+=(-DDGRELAY_WERROR=ON)
    else
        args+=(-DDGRELAY_WERROR=OFF)
    fi
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        args+=("$1")
        shift
    done
    [ $# -eq 0 ] || shift
    targets=("$@")
    mkdir -p "$dir"
    local buildcmd=(cmake --build "$dir" -j "$jobs")
    [ "${#targets[@]}" -eq 0 ] || buildcmd+=(--target "${targets[@]}")
    if ! { cmake -S "$source" -B "$dir" "${args[@]}" && "${buildcmd[@]}"; } \
            >"$dir/build.log" 2>&1; then
        cat "$dir/build.log" >&2
        say "the build in $dir failed (above)"
        return 1
    fi
}

# The GoogleTest source tree (Debian package googletest) that the cross
# builds compile their unit tests with.
gtestsource=/usr/src/googletest

# cross_build DIR TOOLCHAIN: cross-builds the program and the unit tests in
# DIR with the CMake toolchain file cmake/TOOLCHAIN.cmake, GoogleTest from
# the source tree $gtestsource and no end-to-end suite (that is the
# host's); fails the stage when the build fails.
cross_build() {
    say "cross build in $1"
    build_tree "$repo" "$1" \
        -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/$2.cmake" \
        -DDGRELAY_GTEST_FROM_SOURCE=ON \
        -DDGRELAY_GTEST_SOURCE_DIR="$gtestsource" \
        -DDGRELAY_E2E=OFF -- dgrelay unittests || stage_fail "the cross build failed"
}

# relay_build SOURCE: builds the relay of the source tree SOURCE (Release,
# no tests) under bench/build, in a directory of its own for any tree but
# this one, and prints the path of the program.
relay_build() {
    local dir=$repo/bench/build/relay
    if [ "$1" != "$repo" ]; then
        dir=$dir-$(printf '%s' "$1" | cksum | cut -d' ' -f1)
    fi
    build_tree "$1" "$dir" -DCMAKE_BUILD_TYPE=Release -DDGRELAY_TESTS=OFF >&2 || return 1
    [ -x "$dir/dgrelay" ] || { say "no relay program after the build of $1"; return 1; }
    printf '%s\n' "$dir/dgrelay"
}

# bench_build SOURCE [BASELINE]: builds the relay of the source tree SOURCE
# (its path then in relay), that of BASELINE when one is named (in
# baseline, else empty) and the load tools bench/dgload and bench/soak
# (in load and soak), with cmake and g++ installed first; dies when any
# of it fails.
# shellcheck disable=SC2034  # the variables are the callers'
bench_build() {
    needpackages cmake g++ || die "cannot install cmake and g++"
    say "building the relay (Release) and the load tools"
    relay=$(relay_build "$1") || die "the relay of $1 does not build"
    baseline=""
    if [ -n "${2:-}" ]; then
        baseline=$(relay_build "$2") || die "the relay of $2 does not build"
    fi
    build_tree "$repo/bench" "$repo/bench/build/tool" -DCMAKE_BUILD_TYPE=Release ||
        die "the load tools do not build"
    load=$repo/bench/build/tool/dgload
    soak=$repo/bench/build/tool/soak
}

# --- the end-to-end suite against another program ----------------------------

# find_e2e_suite HOST_BUILD: sets e2esuite to the folder of the host's
# end-to-end suite (e2etests and e2edefaults): that of DGRELAY_E2E_BINARY
# when it is set, else HOST_BUILD/tests/e2e, built there when the tree is
# configured and the suite is not built yet. Returns 1 when it is not there.
find_e2e_suite() {
    local binary=${DGRELAY_E2E_BINARY:-$1/tests/e2e/e2etests}
    if [ ! -x "$binary" ] && [ -z "${DGRELAY_E2E_BINARY:-}" ] &&
        [ -f "$1/CMakeCache.txt" ]; then
        say "building the end-to-end suite in $1"
        cmake --build "$1" -j "$jobs" --target e2etests e2edefaults >/dev/null || true
    fi
    [ -x "$binary" ] || { e2esuite=$(dirname "$binary"); return 1; }
    e2esuite=$(cd "$(dirname "$binary")" && pwd)
}

# run_ctest DIR WHAT CTEST-ARG...: runs ctest in DIR with the arguments and
# --output-on-failure (and no test found an error); checks the skipped
# cases (lib_checkskips; DGRELAY_UNDER names what the tests' programs run
# under); when a test fails, records a failure naming WHAT and the failed
# tests, and keeps the end of each failed test's output for the summary
# after the stage table (test.sh's log in CI is read from its end).
run_ctest() {
    local dir=$1 what=$2 status=0 names
    shift 2
    rm -f "$dir/Testing/Temporary/LastTest.log"
    (cd "$dir" && ctest "$@" --output-on-failure --no-tests=error) || status=$?
    lib_checkskips "$what" "$dir/Testing/Temporary/LastTest.log"
    [ "$status" -ne 0 ] || return 0
    names=$(lib_failednames "$dir" | tr '\n' ' ')
    fail "$what (ctest status $status)${names:+: ${names% }}"
    if [ -n "${DGRELAY_STAGE_EXCERPT:-}" ]; then
        lib_excerpt "$dir" >>"$DGRELAY_STAGE_EXCERPT" 2>/dev/null || true
    fi
}

# run_gtest DIR WHAT COMMAND...: runs a GoogleTest program (the command) in
# DIR, its output shown and kept; records a failure naming WHAT when it
# fails, and checks its skipped cases as run_ctest does.
run_gtest() {
    local dir=$1 what=$2 status out
    shift 2
    out=$(mktemp)
    # The status goes through a file: the pipeline's own is tee's.
    { status=0; (cd "$dir" && "$@") || status=$?; echo "$status" >"$out.status"; } 2>&1 |
        tee "$out"
    status=$(cat "$out.status" 2>/dev/null || echo 1)
    lib_checkskips "$what" "$out"
    rm -f "$out" "$out.status"
    [ "$status" -eq 0 ] || fail "$what (status $status)"
}

# lib_skips FILE: the GoogleTest cases that skipped in FILE (a program's
# output, or ctest's LastTest.log), a line each: the case's name, a tab,
# and the reason it gave, its lines joined with blanks. Lines may end in
# CR LF (a Windows program's output).
lib_skips() {
    awk '
        { sub(/\r$/, "") }
        /^\[ RUN      \] / { name = $4; reason = ""; inskip = 0; next }
        name != "" && /: Skipped$/ { inskip = 1; next }
        inskip && /^\[  SKIPPED \] / { print name "\t" reason; name = ""; inskip = 0; next }
        inskip && $0 != "" { reason = reason (reason == "" ? "" : " ") $0 }
    ' "$1" 2>/dev/null
}

# lib_checkskips WHAT FILE: the skipped cases of FILE (lib_skips) go to the
# list after test.sh's stage table (DGRELAY_STAGE_SKIPS), with WHAT. A skip
# whose reason starts "platform gap (WORD): " is a gap of this platform
# when WORD names what the programs run under: a word of DGRELAY_UNDER, or
# linux (a case of the Windows program only) unless that holds wine. Such a
# skip claimed elsewhere is a failure (the case says it cannot run where
# the program does not run). Any other skip is what the machine lacks:
# recorded as skipped, and in CI a failure.
lib_checkskips() {
    local what=$1 name reason word gaps plain=() wrong=()
    gaps=" $(printf '%s' "${DGRELAY_UNDER:-}" | tr ',' ' ') "
    case $gaps in
        *" wine "*) ;;
        *) gaps="$gaps linux " ;;
    esac
    while IFS=$'\t' read -r name reason; do
        if [ -n "${DGRELAY_STAGE_SKIPS:-}" ]; then
            printf '%s\t%s\t%s\n' "$what" "$name" "$reason" >>"$DGRELAY_STAGE_SKIPS" 2>/dev/null || true
        fi
        echo "skipped case: $name: $reason"
        case $reason in
            "platform gap ("*"): "*)
                word=${reason#platform gap (}
                word=${word%%): *}
                case $gaps in
                    *" $word "*) ;;
                    *) wrong+=("$name") ;;
                esac ;;
            *) plain+=("$name") ;;
        esac
    done < <(lib_skips "$2")
    if [ "${#wrong[@]}" -gt 0 ]; then
        fail "$what: ${#wrong[@]} cases skipped for the gap of a platform they do not run on: ${wrong[*]:0:3}"
    fi
    if [ "${#plain[@]}" -gt 0 ]; then
        skipped "$what: ${#plain[@]} cases skipped, not for a platform gap: ${plain[*]:0:3}"
    fi
}

# lib_failednames DIR: the names of the first three tests that failed in
# DIR's last ctest run, a line each (without the "# GetParam() = ..." that
# ctest adds to a parameterized case's name).
lib_failednames() {
    sed 's/^[0-9]*://; s/ *# GetParam() = .*$//' \
        "$1/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | head -n 3
}

# lib_excerpt DIR: the last 30 lines of the output of each of the tests
# lib_failednames names.
lib_excerpt() {
    local name
    lib_failednames "$1" |
        while IFS= read -r name; do
            echo "--- $name (end of its output)"
            awk -v t="$name" '
                $0 ~ /^[0-9]+\/[0-9]+ Testing: / { on = ($3 == t); n = 0; next }
                on && /^<end of output>$/ { on = 0; for (i = (n > 30 ? n - 30 : 0); i < n; i++) print l[i % 30]; next }
                on { l[n % 30] = $0; n++ }' "$1/Testing/Temporary/LastTest.log"
        done
}

# e2e_against DIR UNDER TIMEOUT PARALLEL COMMAND-WORD...: registers the
# host's end-to-end suite ($e2esuite) against the program that the command
# starts (the project tests/e2e-against, configured in DIR; DGRELAY_UNDER
# is UNDER, each test limited to TIMEOUT seconds; variables in the array
# e2e_environment, NAME=VALUE, are added) and runs it with ctest, PARALLEL
# tests at a time. Records a failure when a test fails.
e2e_environment=()
e2e_against() {
    local dir=$1 under=$2 timeout=$3 parallel=$4
    shift 4
    local command environment
    command=$(IFS=';' && printf '%s' "$*")
    environment=$(IFS=';' && printf '%s' "${e2e_environment[*]}")
    say "end-to-end suite against $* (DGRELAY_UNDER=$under)"
    if ! cmake -S "$repo/tests/e2e-against" -B "$dir" \
            -DDGRELAY_E2E_SUITE="$e2esuite" -DDGRELAY_E2E_COMMAND="$command" \
            -DDGRELAY_E2E_UNDER="$under" -DDGRELAY_E2E_TIMEOUT="$timeout" \
            -DDGRELAY_E2E_ENVIRONMENT="$environment" >"$dir.log" 2>&1; then
        cat "$dir.log"
        fail "the end-to-end suite could not be registered against $*"
        return 0
    fi
    DGRELAY_UNDER=$under run_ctest "$dir" "end-to-end suite against $*" -j "$parallel"
}

# --- processes and clean-up ----------------------------------------------------

lib_pids=()        # started processes not reaped yet
lib_atexit=()      # commands run at exit, last first

# at_exit COMMAND: runs the command (a string for eval) when the script
# exits, after the started processes have been ended.
at_exit() {
    lib_atexit+=("$1")
}

# scratch PREFIX: makes a new temporary directory, removed at exit, and
# sets scratched to its path.
scratched=""
scratch() {
    scratched=$(mktemp -d -t "$1.XXXXXX")
    at_exit "rm -rf '$scratched'"
}

# started PID: the script started this process; it is ended at exit.
started() {
    lib_pids+=("$1")
}

# forget PID: the process has been reaped: its PID may be anyone's now.
forget() {
    local pid kept=()
    for pid in "${lib_pids[@]}"; do
        [ "$pid" = "$1" ] || kept+=("$pid")
    done
    lib_pids=("${kept[@]}")
}

# running PID: the process exists and is not a zombie.
running() {
    local state
    state=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || true
    case $state in
        '' | Z | X) return 1 ;;
    esac
}

# stop PID: ends a process this script started: continues it (it may be
# stopped), sends SIGTERM, SIGKILL after ten seconds, reaps it.
stop() {
    local pid=$1 i
    kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 500; i++)); do
        running "$pid" || break
        sleep 0.02
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    forget "$pid"
}

# wait_bound PORT: waits until a UDP socket is bound to PORT, at most two
# seconds; returns 1 if none is.
wait_bound() {
    local hex i
    hex=$(printf '%04X' "$1")
    for ((i = 0; i < 100; i++)); do
        if awk -v p=":$hex" 'NR > 1 && substr($2, length($2) - 4) == p { f = 1 }
                             END { exit !f }' /proc/net/udp; then
            return 0
        fi
        sleep 0.02
    done
    return 1
}

# The exit trap: ends the started processes, runs the at_exit commands, and
# gives a stage that ended without its result line a failed one.
# shellcheck disable=SC2317  # run by the trap
lib_exit() {
    local status=$? pid i
    trap - EXIT
    # A child forked for a command it has not run yet (a signal right after
    # the fork) has the trap too; the clean-up is the script's own.
    [ "$BASHPID" = "$lib_pid" ] || exit "$status"
    for pid in "${lib_pids[@]}"; do
        kill -CONT "$pid" 2>/dev/null || true
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${lib_pids[@]}"; do
        stop "$pid"
    done
    for ((i = ${#lib_atexit[@]} - 1; i >= 0; i--)); do
        eval "${lib_atexit[$i]}" || true
    done
    if [ -n "$lib_stage" ] && [ -z "$lib_result" ]; then
        [ "$status" -ne 0 ] || status=1
        echo "== $lib_stage: FAIL: ended with status $status"
        if [ -n "${DGRELAY_STAGE_RESULT:-}" ]; then
            echo "FAIL: ended with status $status" >"$DGRELAY_STAGE_RESULT" 2>/dev/null || true
        fi
    fi
    exit "$status"
}
lib_pid=$BASHPID
trap lib_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- test.sh: running the stages -------------------------------------------------

lib_stagenames=()
lib_stageresults=()
lib_stagetimes=()
lib_stageexcerpts=()  # the end of the output of tests that failed, per stage
lib_stageskips=()     # the cases that skipped, with their reasons, per stage

# run_stage NAME COMMAND...: runs one stage and keeps its result for
# stage_table.
run_stage() {
    local name=$1 status=0 result file excerpt skips start
    shift
    file=$(mktemp)
    excerpt=$(mktemp)
    skips=$(mktemp)
    start=$(date +%s)
    DGRELAY_STAGE_RESULT=$file DGRELAY_STAGE_EXCERPT=$excerpt DGRELAY_STAGE_SKIPS=$skips \
        "$@" || status=$?
    result=$(head -n 1 "$file")
    rm -f "$file"
    lib_stageexcerpts+=("$(head -c 20000 "$excerpt")")
    rm -f "$excerpt"
    lib_stageskips+=("$(lib_skiplist "$skips")")
    rm -f "$skips"
    case $status in
        0) result=${result:-pass} ;;
        77) result=${result:-skip} ;;
        *) case $result in
               FAIL*) ;;
               *) result="FAIL: status $status${result:+ ($result)}" ;;
           esac ;;
    esac
    lib_stagenames+=("$name")
    lib_stageresults+=("$result")
    lib_stagetimes+=("$(($(date +%s) - start))")
}

# lib_skiplist FILE: the skipped cases of a stage (lines WHAT, tab, NAME,
# tab, REASON), a paragraph per part of the stage and reason, in the order
# met: the reason, then the names, of a platform gap's the first five (a
# gap skips many cases alike), of any other skip all.
lib_skiplist() {
    awk -F '\t' '
        { key = $1 ": " $3; if (!(key in count)) order[keys++] = key
          n = ++count[key]; gap = ($3 ~ /^platform gap \(/)
          if (!gap || n <= 5) names[key] = names[key] "\n      " $2 }
        END { for (i = 0; i < keys; i++) {
                  k = order[i]; print "   " k names[k]
                  if (count[k] > 5 && k ~ /: platform gap \(/) print "      and " count[k] - 5 " more" } }
    ' "$1"
}

# stage_table: prints the skipped cases and the end of the failed tests'
# output of each stage, then the stages and their results; returns 1 when
# any failed.
stage_table() {
    local i passed=0 skips=0 failed=0 result
    for ((i = 0; i < ${#lib_stagenames[@]}; i++)); do
        [ -z "${lib_stageskips[$i]}" ] || printf '\n== skipped tests of %s\n%s\n' \
            "${lib_stagenames[$i]}" "${lib_stageskips[$i]}"
    done
    for ((i = 0; i < ${#lib_stagenames[@]}; i++)); do
        [ -z "${lib_stageexcerpts[$i]}" ] || printf '\n== failed tests of %s\n%s\n' \
            "${lib_stagenames[$i]}" "${lib_stageexcerpts[$i]}"
    done
    echo
    echo "== stages"
    for ((i = 0; i < ${#lib_stagenames[@]}; i++)); do
        result=${lib_stageresults[$i]}
        printf '   %-16s %5s s   %s\n' "${lib_stagenames[$i]}" "${lib_stagetimes[$i]}" "$result"
        case $result in
            pass) passed=$((passed + 1)) ;;
            FAIL*) failed=$((failed + 1)) ;;
            *) skips=$((skips + 1)) ;;
        esac
    done
    if [ "$failed" -gt 0 ]; then
        echo "== FAILED: $failed of ${#lib_stagenames[@]} stages failed, $skips skipped or partly skipped"
        return 1
    elif [ "$skips" -gt 0 ]; then
        echo "== $passed stages passed, $skips skipped or partly skipped (above): not everything ran"
    else
        echo "== all ${#lib_stagenames[@]} stages passed"
    fi
}

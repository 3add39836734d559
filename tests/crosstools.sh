# shellcheck shell=bash disable=SC2154
# Sourced by the suites that build and run the program for another platform
# (tests/windows-suite.sh, tests/cross-suite.sh). Before sourcing, the suite
# sets:
#   packages     the Debian packages that bring its tools
#   tools        the commands it needs on PATH
#   gtestsource  the GoogleTest source tree it builds the unit tests with
#   ci           "true" in CI
#   say          a function that prints one line of the suite
# and, for finde2ebinary:
#   e2ebinary    the host's end-to-end suite, or empty for the default
#   linuxbuild   the host's build tree that has it by default
#   jobs         the build's parallel jobs
#   failures     the array of the suite's failures so far
# and may define extramissing, a function that prints further things that
# are missing, one a line. (The variables are the suite's, so shellcheck
# is told not to warn of them here.)

# The tools (and the GoogleTest tree) that are missing, one a line.
missingtools() {
    local t missing=()
    for t in "${tools[@]}"; do
        command -v "$t" >/dev/null 2>&1 || missing+=("$t")
    done
    [ -f "$gtestsource/CMakeLists.txt" ] || missing+=("$gtestsource")
    [ "${#missing[@]}" -eq 0 ] || printf '%s\n' "${missing[@]}"
    if declare -F extramissing >/dev/null; then
        extramissing
    fi
}

# Installs the packages with apt-get, as root; a first failure is tried
# once more after an update of the package lists.
installtools() {
    command -v apt-get >/dev/null 2>&1 || return 1
    [ "$(id -u)" = 0 ] || return 1
    local install=(apt-get install -y --no-install-recommends "${packages[@]}")
    if ! DEBIAN_FRONTEND=noninteractive "${install[@]}" >/dev/null 2>&1; then
        apt-get update >/dev/null 2>&1 || return 1
        DEBIAN_FRONTEND=noninteractive "${install[@]}" >/dev/null 2>&1 || return 1
    fi
}

# Not having the tools is a skip on a developer's machine, a failure in CI.
unavailable() {
    if [ "$ci" = true ]; then
        say "FAIL: $1"
        exit 1
    fi
    say "SKIP: $1"
    exit 0
}

# Installs what is missing; skips the suite (fails it in CI) when something
# still is.
needtools() {
    if [ -n "$(missingtools)" ]; then
        say "installing: ${packages[*]}"
        installtools || true
    fi
    local absent
    absent=$(missingtools | tr '\n' ' ')
    if [ -n "$absent" ]; then
        unavailable "missing and not installable: $absent"
    fi
}

# Finds the host's end-to-end suite: e2ebinary as given, or the one in
# linuxbuild (built there when that tree is configured). Returns 0 when it
# is there; else records a failure and returns 1 (in CI, or when something
# failed already), or skips the suite.
finde2ebinary() {
    if [ -z "$e2ebinary" ]; then
        e2ebinary=$linuxbuild/tests/e2e/e2etests
        if [ ! -x "$e2ebinary" ] && [ -f "$linuxbuild/CMakeCache.txt" ]; then
            say "building the end-to-end suite in $linuxbuild"
            cmake --build "$linuxbuild" -j "$jobs" --target e2etests e2edefaults \
                >/dev/null || true
        fi
    fi
    [ -x "$e2ebinary" ] && return 0
    if [ "$ci" = true ] || [ "${#failures[@]}" -gt 0 ]; then
        failures+=("no end-to-end suite at $e2ebinary")
        return 1
    fi
    unavailable "no end-to-end suite at $e2ebinary (build the Linux tree first)"
}

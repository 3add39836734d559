# shellcheck shell=bash disable=SC2154
# Sourced by the suites that build and run the program for another platform
# (tests/windows-suite.sh, tests/cross-suite.sh). Before sourcing, the suite
# sets:
#   packages     the Debian packages that bring its tools
#   tools        the commands it needs on PATH
#   gtestsource  the GoogleTest source tree it builds the unit tests with
#   ci           "true" in CI
#   say          a function that prints one line of the suite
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

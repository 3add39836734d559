#!/usr/bin/env bash
# Lints every shell script of the repository with shellcheck: the files
# whose first line starts a shell (sh, bash, dash, ksh, directly or through
# env) and the files named *.sh. Fails on any finding, of any severity.
# A stage of test.sh (see tests/lib.sh for the convention).
#
# Usage: tests/shellcheck.sh BUILD_DIR
#   BUILD_DIR   where the list of the scripts and the findings are kept
# Installs shellcheck (Debian package) when it is missing.
set -euo pipefail
# shellcheck source=tests/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

stage_tree shellcheck "$@"
cd "$repo"

require shellcheck -- shellcheck

# repofiles: the repository's files, a line each, relative to its root: the
# files git tracks, or, outside a git checkout, every file but those of the
# build trees.
repofiles() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files
    else
        find . \( -name .git -o -name 'build*' -o -path ./bench/build \) -prune -o \
            -type f -print | sed 's|^\./||'
    fi
}

# isscript FILE: FILE is a shell script (see the header).
isscript() {
    case $1 in
        *.sh) return 0 ;;
    esac
    head -n 1 "$1" 2>/dev/null |
        grep -qE '^#![[:space:]]*/[^[:space:]]*/(env[[:space:]]+)?(sh|bash|dash|ksh)([[:space:]]|$)'
}

scripts=()
while IFS= read -r f; do
    [ -f "$f" ] && isscript "$f" && scripts+=("$f")
done < <(repofiles)
printf '%s\n' "${scripts[@]}" >"$builddir/scripts.txt"
echo "== ${#scripts[@]} scripts"
# The list must hold the scripts it is known to hold, or the search above
# has stopped finding them.
for known in test.sh tests/lib.sh; do
    grep -qx "$known" "$builddir/scripts.txt" || fail "the list of scripts lacks $known"
done

echo "== shellcheck on a script with a planted finding"
# An unquoted expansion (SC2086): shellcheck must report it, or the stage
# could pass on findings it does not see.
scratch dgrelay-shellcheck
# shellcheck disable=SC2016  # the planted script's text
printf '#!/bin/sh\necho $1\n' >"$scratched/planted.sh"
if shellcheck -f gcc "$scratched/planted.sh" >"$scratched/planted.txt" 2>&1 ||
    ! grep -q 'SC2086' "$scratched/planted.txt"; then
    cat "$scratched/planted.txt"
    fail "shellcheck does not report the planted finding (SC2086)"
fi

echo "== shellcheck"
# -x follows the files a script sources, by the paths of its "shellcheck
# source=" comments, which are relative to the repository's root.
if ! shellcheck -x -f gcc "${scripts[@]}" >"$builddir/findings.txt" 2>&1; then
    cat "$builddir/findings.txt"
    fail "shellcheck findings (above)"
fi
stage_end

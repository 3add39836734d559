#!/usr/bin/env bash
# Checks the packaging of dgrelay. A stage of test.sh (see tests/lib.sh for
# the convention).
#
# Usage:
#   tests/packaging-check.sh BUILD_DIR [WINDOWS_BUILD_DIR]
#       everything below for this machine's architecture, and the Windows
#       zip when WINDOWS_BUILD_DIR holds the cross-built dgrelay.exe (a
#       skipped part when it does not)
#   tests/packaging-check.sh BUILD_DIR --deb ARCH
#       the Debian package checks only, for a build tree of Debian
#       architecture ARCH (arm64, armhf, s390x, ...), cross-built or not
# The build directories must be configured already (cmake -S . -B DIR, for
# Windows with -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake); cpack builds
# what is missing. Installs the Debian packages it needs when they are
# missing.
#
# The Debian package (both usages), made by cpack in BUILD_DIR:
#   - control fields: Package, Version (that of packaging/changelog.Debian),
#     Architecture (ARCH), Section, Priority, a Maintainer of the form
#     "Name <address>", Description, Depends naming libc6 (a statically
#     linked program needs none); no maintainer scripts, so installing it
#     starts nothing;
#   - its files, exactly: the program, the manual page, README.md,
#     Varnok.txt, copyright, changelog.Debian.gz, the two example units and
#     the lintian overrides, each the same as in the source tree;
#   - lintian: no error and no warning; every override and informational
#     tag is one listed below with its reason;
#   - the licence: copyright in the machine-readable format (DEP-5), whose
#     licence text and copyright line are those of LICENSE;
#   - changelog.Debian.gz and the manual page compressed with gzip -9 -n;
#     the changelog parses and its version is the package's;
#   - the program: an ELF file for ARCH, stripped, without .comment;
#   - hardening: hardening-check on the program, every line "yes". Where
#     hardening-check cannot tell, the property is checked another way, on
#     the build tree's unstripped program (the same build ID) and its
#     compile flags; see check_hardening below for each such case.
# Only with BUILD_DIR [WINDOWS_BUILD_DIR]:
#   - the manual page docs/dgrelay.1 renders without any warning;
#   - every console message of the program (the catalogue
#     src/messages/messages.h, one line each) appears in the manual page
#     and in README.md;
#   - the systemd units packaging/dgrelay.service and dgrelay@.service start
#     the program where the package installs it, restart it after every
#     run, have the same sandbox, and pass systemd-analyze verify (the
#     template as an instance), which is first shown to catch a broken unit;
#   - the Windows zip: dgrelay.exe, Varnok.txt, README-windows.txt,
#     README.md, LICENSE.txt, dgrelay-loop.cmd and dgrelay-service.cmd side
#     by side and nothing else, the text files with CR LF, the service
#     script installing the program of its own folder; dgrelay.exe imports DLLs of Windows
#     itself only, has ASLR with high entropy and DEP, and the stack
#     protector.
set -euo pipefail
# shellcheck source=tests/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
    stage_usage "$0 BUILD_DIR [WINDOWS_BUILD_DIR]" \
        "$(printf '\n       %s' "$0 BUILD_DIR --deb ARCH")"
}

# Lintian tags that may remain, each with its reason. An error or a warning
# fails the check unless the package overrides it (packaging/lintian-overrides,
# where the reason stands too) and it is listed here; so does any other
# override or informational tag.
declare -A allowed_override=(
    [initial-upload-closes-no-bugs]="made from dgrelay's own tree, not uploaded to Debian: no ITP bug to close"
    [statically-linked-binary]="static build (DGRELAY_STATIC) only: linked statically on purpose"
    [shared-library-lacks-prerequisites]="static PIE build (DGRELAY_STATIC_PIE) only: lintian takes a static PIE for a shared library"
)
# Informational tags that may remain: none at present.
declare -A allowed_info=()

source_dir=$repo
mode=full
arch=""
windows_dir=""
if [ $# -eq 3 ] && [ "$2" = --deb ]; then
    mode=deb
    arch=$3
elif [ $# -lt 1 ] || [ $# -gt 2 ] || [ "${2:-}" = --deb ]; then
    usage
elif [ $# -eq 2 ]; then
    windows_dir=$(cd "$2" 2>/dev/null && pwd) || windows_dir="$2"
fi
build_dir=$(cd "$1" 2>/dev/null && pwd) || usage
if [ "$mode" = deb ]; then
    stage_begin "packaging-check $arch"
else
    stage_begin "packaging-check"
fi

ok() {
    echo "ok: $*"
}
note() {
    echo "note: $*"
}
# okif MARK TEXT: ok TEXT, unless something failed since MARK=$(marked).
marked() {
    echo ${#failures[@]}
}
okif() {
    local mark=$1
    shift
    if [ ${#failures[@]} -eq "$mark" ]; then
        ok "$@"
    fi
}

scratch dgrelay-packaging
work=$scratched

# Tools, by the Debian package that has them.
tools=(dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev dpkg-parsechangelog:dpkg-dev
       file:file readelf:binutils objdump:binutils gzip:gzip python3:python3
       lintian:lintian hardening-check:devscripts cpack:cmake)
if [ "$mode" = full ]; then
    tools+=(man:man-db lexgrog:man-db groff:groff-base systemd-analyze:systemd)
fi
if [ -n "$windows_dir" ]; then
    tools+=(unzip:unzip x86_64-w64-mingw32-objdump:binutils-mingw-w64-x86-64
            x86_64-w64-mingw32-nm:binutils-mingw-w64-x86-64)
fi
require -- "${tools[@]}"
[ -n "$arch" ] || arch=$(dpkg --print-architecture)

# Runs cpack with generator $2 in build directory $1 and prints the path of
# the package it made.
makepackage() {
    local dir=$1 generator=$2 log
    log="$work/cpack-$generator.log"
    # A tree configured before CMakeLists.txt included the packaging rules
    # gets them by configuring it once more.
    [ -f "$dir/CPackConfig.cmake" ] || cmake "$dir" >"$log" 2>&1 || true
    if [ ! -f "$dir/CPackConfig.cmake" ]; then
        echo "$dir has no CPackConfig.cmake: configure it with CMakeLists.txt" \
            "including packaging/packaging.cmake" >&2
        return 1
    fi
    if ! (cd "$dir" && cpack -G "$generator") >"$log" 2>&1; then
        cat "$log" >&2
        echo "cpack -G $generator failed in $dir" >&2
        return 1
    fi
    local package
    package=$(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$log" | tail -n 1)
    if [ -z "$package" ] || [ ! -f "$package" ]; then
        cat "$log" >&2
        echo "cpack -G $generator in $dir named no package it made" >&2
        return 1
    fi
    echo "$package"
}

# cached NAME: the value of NAME in the build tree's CMakeCache.txt.
cached() {
    sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt" | head -n 1
}

# gzip_n FILE: FILE is gzip data as gzip -9 -n writes it: no file name
# (flag FNAME), no time stamp, best compression (XFL 2).
gzip_n() {
    local header
    header=$(od -An -tx1 -N10 "$1" | tr -d ' \n')
    case $header in
    1f8b08*) ;;
    *) return 1 ;;
    esac
    local flags=$((16#${header:6:2})) mtime=${header:8:8} xfl=${header:16:2}
    [ $((flags & 8)) -eq 0 ] && [ "$mtime" = 00000000 ] && [ "$xfl" = 02 ]
}

# The ELF machine (readelf -h) of a Debian architecture; empty if unknown.
elf_machine() {
    case $1 in
    amd64) echo "Advanced Micro Devices X86-64" ;;
    i386) echo "Intel 80386" ;;
    arm64) echo "AArch64" ;;
    armhf | armel) echo "ARM" ;;
    s390x) echo "IBM S/390" ;;
    ppc64el | ppc64) echo "PowerPC64" ;;
    riscv64) echo "RISC-V" ;;
    mips64el | mipsel) echo "MIPS R3000" ;;
    loong64) echo "LoongArch" ;;
    *) echo "" ;;
    esac
}
is_x86() {
    case $1 in
    amd64 | i386 | x32) return 0 ;;
    *) return 1 ;;
    esac
}

# --- Debian package ------------------------------------------------------

doc=usr/share/doc/dgrelay
check_deb() {
    echo "== Debian package ($arch)"
    deb=$(makepackage "$build_dir" DEB) || stage_fail "cpack made no Debian package in $build_dir"
    ok "cpack made $(basename "$deb")"
    root="$work/root"
    rm -rf "$root"
    mkdir -p "$root"
    dpkg -x "$deb" "$root"
    program="$root/usr/bin/dgrelay"
    static=0
    if [ -f "$program" ] && ! readelf -lW "$program" 2>/dev/null | grep '^ *INTERP' >/dev/null; then
        static=1
    fi

    local mark changelog_version
    mark=$(marked)
    field() {
        dpkg-deb --field "$deb" "$1"
    }
    changelog_version=$(dpkg-parsechangelog -l "$source_dir/packaging/changelog.Debian" -S Version)
    [ "$(field Package)" = dgrelay ] || fail "Package field is '$(field Package)', not dgrelay"
    [ "$(field Version)" = "$changelog_version" ] ||
        fail "Version field is '$(field Version)', packaging/changelog.Debian says '$changelog_version'"
    [ "$(field Architecture)" = "$arch" ] ||
        fail "Architecture field is '$(field Architecture)', not $arch"
    [ "$(field Section)" = net ] || fail "Section field is '$(field Section)', not net"
    [ "$(field Priority)" = optional ] || fail "Priority field is '$(field Priority)', not optional"
    field Maintainer | grep -Ex '[^<>]*[^<> ] <[^<>@ ]+@[^<> ]+>' >/dev/null ||
        fail "Maintainer field '$(field Maintainer)' is not of the form Name <address>"
    [ -n "$(field Description)" ] || fail "the package has no Description field"
    if [ "$static" -eq 1 ]; then
        echo "   Depends: '$(field Depends)' (a statically linked program needs none)"
    else
        case ", $(field Depends)" in
        *", libc6"*) ;;
        *) fail "Depends ('$(field Depends)') does not name libc6" ;;
        esac
        echo "   Depends: $(field Depends)"
    fi
    okif "$mark" "control fields: Package, Version $changelog_version, Architecture $arch, Section, Priority, Maintainer, Description, Depends"

    # No maintainer scripts: installing the package starts nothing.
    mark=$(marked)
    dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||; /^$/d' >"$work/control.txt"
    while read -r name; do
        case $name in
        control | md5sums) ;;
        *) fail "the package's control archive holds $name (it should hold control and md5sums only)" ;;
        esac
    done <"$work/control.txt"
    okif "$mark" "no maintainer scripts (control archive: $(tr '\n' ' ' <"$work/control.txt"))"

    # The package's files, without the leading "./".
    dpkg-deb --contents "$deb" >"$work/contents.txt"
    awk '$1 ~ /^-/ { sub(/^\.\//, "", $6); print $6 }' "$work/contents.txt" |
        sort >"$work/files.txt"
    mark=$(marked)
    printf '%s\n' usr/bin/dgrelay usr/share/man/man1/dgrelay.1.gz \
        "$doc/README.md" "$doc/Varnok.txt" "$doc/copyright" \
        "$doc/changelog.Debian.gz" "$doc/examples/dgrelay.service" \
        "$doc/examples/dgrelay@.service" usr/share/lintian/overrides/dgrelay |
        sort >"$work/expected.txt"
    while read -r path; do
        grep -qxF "$path" "$work/files.txt" || fail "the package lacks $path"
    done <"$work/expected.txt"
    while read -r path; do
        grep -qxF "$path" "$work/expected.txt" || fail "the package holds an unexpected file: $path"
    done <"$work/files.txt"
    awk '$1 !~ /^[-d]/ { print "   " $0 }' "$work/contents.txt" >"$work/other.txt"
    if [ -s "$work/other.txt" ]; then
        cat "$work/other.txt"
        fail "the package holds entries that are neither files nor directories (above)"
    fi
    okif "$mark" "dpkg-deb --contents lists the $(wc -l <"$work/expected.txt") expected files and no other"

    mark=$(marked)
    same() {  # same UNPACKED SOURCE: the unpacked file equals the source file
        if [ ! -f "$root/$1" ]; then
            fail "dpkg -x gave no $1"
        elif ! cmp -s "$root/$1" "$2"; then
            fail "$1 in the package differs from ${2#"$source_dir"/}"
        fi
    }
    same "$doc/README.md" "$source_dir/README.md"
    same "$doc/Varnok.txt" "$source_dir/docs/Varnok.txt"
    same "$doc/copyright" "$source_dir/packaging/copyright"
    same "$doc/examples/dgrelay.service" "$source_dir/packaging/dgrelay.service"
    same "$doc/examples/dgrelay@.service" "$source_dir/packaging/dgrelay@.service"
    local gz plain
    for gz in usr/share/man/man1/dgrelay.1.gz:docs/dgrelay.1 \
              "$doc/changelog.Debian.gz:packaging/changelog.Debian"; do
        plain=${gz#*:}
        gz=${gz%%:*}
        [ -f "$root/$gz" ] || continue
        gzip_n "$root/$gz" || fail "$gz is not compressed with gzip -9 -n (name, time stamp or level)"
        gzip -dc "$root/$gz" >"$work/plain" || fail "$gz does not decompress"
        cmp -s "$work/plain" "$source_dir/$plain" || fail "$gz in the package differs from $plain"
    done
    overrides="$root/usr/share/lintian/overrides/dgrelay"
    if [ -f "$overrides" ]; then
        head -c "$(wc -c <"$source_dir/packaging/lintian-overrides")" "$overrides" |
            cmp -s - "$source_dir/packaging/lintian-overrides" ||
            fail "the lintian overrides in the package do not begin with packaging/lintian-overrides"
    fi
    okif "$mark" "dpkg -x: documents, units, copyright, changelog and manual page as in the source tree, gzip -9 -n"

    echo "== licence in the package"
    if [ -f "$root/$doc/copyright" ] &&
        python3 - "$root/$doc/copyright" "$source_dir/LICENSE" >"$work/copyright.txt" 2>&1 <<'PY'; then
import re
import sys

copyright_file, license_file = sys.argv[1], sys.argv[2]
text = open(copyright_file, encoding="utf-8").read()
problems = []


def paragraph(block):
    """A DEP-5 paragraph as {field: [first line, continuation lines...]}."""
    fields, name = {}, None
    for line in block.split("\n"):
        if line.startswith((" ", "\t")) and name:
            fields[name].append(line[1:])
        elif ":" in line:
            name, value = line.split(":", 1)
            fields[name] = [value.strip()]
        else:
            problems.append(f"not a field or a continuation line: {line!r}")
    return fields


paragraphs = [paragraph(p) for p in re.split(r"\n[ \t]*\n", text.strip("\n"))]
header = paragraphs[0]
format_url = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
if header.get("Format", [""])[0] != format_url:
    problems.append(f"the first paragraph has no Format: {format_url}")
files = [p for p in paragraphs if "Files" in p]
everything = [p for p in files if p["Files"][0] == "*"]
if not everything:
    problems.append("no Files: * paragraph")
else:
    whole = everything[0]
    license_name = whole.get("License", [""])[0]
    holders = " ".join([whole.get("Copyright", [""])[0]] + whole.get("Copyright", [""])[1:]).strip()
    texts = [p["License"][1:] for p in paragraphs
             if "Files" not in p and p.get("License", [""])[0] == license_name]
    if license_name != "Expat":
        problems.append(f"Files: * has License: {license_name!r}, not Expat (the MIT licence)")
    elif not texts or not texts[0]:
        problems.append("no stand-alone License: Expat paragraph with the licence text")
    else:
        licence = "\n".join("" if line == "." else line for line in texts[0])
        source = open(license_file, encoding="utf-8").read()
        m = re.search(r"^Copyright \(c\) (.+)$", source, re.M)
        start = source.find("Permission is hereby granted")
        if not source.startswith("MIT License") or not m or start < 0:
            problems.append("LICENSE is not the MIT licence with a Copyright (c) line")
        else:
            if m.group(1).strip() != holders:
                problems.append(f"Copyright: {holders!r} differs from LICENSE's {m.group(1)!r}")
            if source[start:].strip() != licence.strip():
                problems.append("the License: Expat text differs from LICENSE")
            print(f"Files: * / Copyright: {holders} / License: Expat, the text of LICENSE")
for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
PY
        cat "$work/copyright.txt"
        ok "$doc/copyright is machine-readable (DEP-5) and holds LICENSE's licence"
    else
        cat "$work/copyright.txt" 2>/dev/null || true
        fail "$doc/copyright is missing, not DEP-5, or not LICENSE's licence (see above)"
    fi

    echo "== changelog"
    if [ -f "$root/$doc/changelog.Debian.gz" ]; then
        gzip -dc "$root/$doc/changelog.Debian.gz" >"$work/changelog"
        local logged
        if logged=$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>"$work/parse.err"); then
            if [ "$logged" = "$(field Version)" ]; then
                ok "changelog.Debian.gz parses; its latest entry is $logged, the package's version"
            else
                fail "changelog.Debian.gz's latest entry is $logged, the package is $(field Version)"
            fi
        else
            cat "$work/parse.err"
            fail "changelog.Debian.gz does not parse"
        fi
    fi

    echo "== program"
    mark=$(marked)
    local machine want
    if [ ! -x "$program" ] || ! file -b "$program" | grep '^ELF' >/dev/null; then
        fail "usr/bin/dgrelay is missing, not executable or not an ELF program"
    else
        machine=$(readelf -hW "$program" | sed -n 's/^ *Machine: *//p')
        want=$(elf_machine "$arch")
        if [ -z "$want" ]; then
            note "no ELF machine known here for $arch; the program's is $machine"
        elif [ "$machine" != "$want" ]; then
            fail "usr/bin/dgrelay is built for '$machine', not $arch ($want)"
        fi
        if [ "$arch" = armhf ] && ! readelf -hW "$program" | grep 'hard-float ABI' >/dev/null; then
            fail "usr/bin/dgrelay is not built for the hard-float ABI (armhf)"
        fi
        readelf -SW "$program" >"$work/sections.txt"
        if grep -Eq ' \.(symtab|debug_[a-z_]+) ' "$work/sections.txt"; then
            fail "usr/bin/dgrelay is not stripped (it has a symbol table or debugging sections)"
        fi
        grep -q ' \.comment ' "$work/sections.txt" &&
            fail "usr/bin/dgrelay still has its .comment section"
        okif "$mark" "usr/bin/dgrelay: ELF for $arch ($machine$([ "$static" -eq 1 ] && echo ", statically linked")), stripped, no .comment"
    fi

    echo "== lintian"
    local status=0 line code tag
    lintian --pedantic --display-info --show-overrides "$deb" >"$work/lintian.txt" \
        2>"$work/lintian.err" || status=$?
    grep -v '^N:' "$work/lintian.txt" || true
    # Exit status 2: tags at or above --fail-on (error) were found; 1 or
    # anything else: lintian itself failed.
    if [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; then
        cat "$work/lintian.err"
        fail "lintian did not run (exit status $status)"
    else
        mark=$(marked)
        while IFS= read -r line; do
            [[ $line =~ ^([EWIPXO]):\ [^:]+:\ ([a-z0-9][a-z0-9+.-]*) ]] || continue
            code=${BASH_REMATCH[1]}
            tag=${BASH_REMATCH[2]}
            case $code in
            E) fail "lintian error: $tag" ;;
            W) fail "lintian warning: $tag" ;;
            O)
                if [ -n "${allowed_override[$tag]:-}" ]; then
                    note "lintian override $tag: ${allowed_override[$tag]}"
                else
                    fail "lintian tag $tag is overridden, and this script does not list it"
                fi
                ;;
            I)
                if [ -n "${allowed_info[$tag]:-}" ]; then
                    note "lintian information $tag: ${allowed_info[$tag]}"
                else
                    fail "lintian information $tag is not listed in this script with its reason"
                fi
                ;;
            *) note "lintian ($code, not counted): $tag" ;;
            esac
        done <"$work/lintian.txt"
        okif "$mark" "lintian $(lintian --version | sed 's/^Lintian v//'): no error, no warning, nothing unlisted"
    fi

    check_hardening
}

# --- hardening of the packaged program -----------------------------------

# The build ID of an ELF file (empty when it has none).
build_id() {
    readelf -nW "$1" 2>/dev/null | sed -n 's/^.*Build ID: *//p' | head -n 1
}

# Writes "NAME<TAB>FLAGS" for each compile unit of dgrelay's own sources
# (src/**/*.cpp) in the build tree's program, from its debugging
# information (gcc records the options in DW_AT_producer), or else one line
# per target from the build tree's compile flags (flags.make).
own_flags() {
    if readelf -SW "$built" | grep ' \.debug_info ' >/dev/null; then
        readelf --debug-dump=info "$built" 2>/dev/null | awk '
            /DW_TAG_compile_unit/ { cu = 1; producer = ""; next }
            cu && /DW_AT_producer/ { sub(/^.*DW_AT_producer *: *(\([^)]*\): *)?/, ""); producer = $0 }
            cu && /DW_AT_name/ {
                sub(/^.*DW_AT_name *: *(\([^)]*\): *)?/, "")
                if ($0 ~ /(^|\/)src\/.*\.cpp$/) print $0 "\t" producer
                cu = 0
            }'
    else
        local target
        for target in CMakeFiles/dgrelay src/CMakeFiles/dgrelaycore; do
            [ -f "$build_dir/$target.dir/flags.make" ] || continue
            sed -n "s|^CXX_FLAGS = |target ${target##*/} (flags.make)\t|p" \
                "$build_dir/$target.dir/flags.make"
        done
    fi
}

# compiled_with FLAG: every line of own_flags names FLAG (also as FLAG=...).
compiled_with() {
    [ -s "$work/ownflags.txt" ] &&
        ! awk -F '\t' -v flag="$1" '
            { n = split($2, words, " "); found = 0
              for (i = 1; i <= n; i++)
                  if (words[i] == flag || index(words[i], flag "=") == 1) found = 1
              if (!found) { print "   " $1 " lacks " flag; bad = 1 } }
            END { exit !bad }' "$work/ownflags.txt"
}

check_hardening() {
    echo "== hardening"
    built="$build_dir/dgrelay"
    local have_built=0 id
    id=$(build_id "$program")
    if [ -f "$built" ] && [ -n "$id" ] && [ "$(build_id "$built")" = "$id" ]; then
        have_built=1
        own_flags >"$work/ownflags.txt"
        echo "   the build tree's program $built is the packaged one (build ID $id);"
        echo "   $(wc -l <"$work/ownflags.txt") compile units of dgrelay's sources found in it"
    else
        : >"$work/ownflags.txt"
        note "$built is missing or not the packaged program (build ID ${id:-none}):" \
            "properties that hardening-check cannot tell cannot be checked otherwise"
    fi

    local report="$work/hardening.txt"
    hardening-check "$program" >"$report" 2>"$work/hardening.err" || true
    sed 's/^/   /' "$report"
    if ! grep -q '^ Position Independent Executable:' "$report"; then
        cat "$work/hardening.err"
        fail "hardening-check gave no report on usr/bin/dgrelay"
        return
    fi
    result() {
        sed -n "s/^ $1: //p" "$report"
    }
    local r hard_static pie_wanted
    hard_static=$(cached DGRELAY_HARDENING_STATIC)
    pie_wanted=$(cached DGRELAY_HARDENING_PIE)

    r=$(result "Position Independent Executable")
    if [ "$r" = yes ]; then
        ok "PIE: yes"
    elif [ "$static" -eq 1 ] && [ "$pie_wanted" = ON ] &&
        [[ $r == "no, regular shared library"* ]] &&
        readelf -hW "$program" | grep -E '^ *Type: *DYN ' >/dev/null &&
        readelf -dW "$program" | grep -E '\(FLAGS_1\).* PIE' >/dev/null; then
        # A static PIE has no PHDR program header, which hardening-check
        # looks for to tell a PIE from a shared library.
        ok "PIE: yes (a static PIE, -static-pie: hardening-check says '$r'; the program is of type DYN with the PIE flag)"
    elif [ "$static" -eq 1 ] && [ "$hard_static" = ON ] && [ "$pie_wanted" = OFF ] &&
        [[ $r == "no, normal executable"* ]]; then
        note "PIE: no, by design: a -static build (DGRELAY_STATIC, see cmake/hardening.cmake) cannot be a PIE"
    else
        fail "hardening-check, Position Independent Executable: $r"
    fi

    r=$(result "Stack protected")
    if [ "$r" = yes ]; then
        ok "stack protector: yes"
    elif [ "$static" -eq 1 ] && [ "$have_built" -eq 1 ] &&
        readelf -sW "$built" | grep -E ' (__stack_chk_fail|__stack_chk_fail_local)$' >/dev/null &&
        compiled_with -fstack-protector-strong; then
        ok "stack protector: yes (static program, stripped: hardening-check says '$r'; the build tree's program has __stack_chk_fail and every compile unit has -fstack-protector-strong)"
    else
        fail "hardening-check, Stack protected: $r"
    fi

    r=$(result "Fortify Source functions")
    local checked
    if [[ $r == yes* ]]; then
        ok "fortified functions: $r"
    elif [ "$static" -eq 1 ] && [ "$have_built" -eq 1 ] &&
        checked=$(readelf -sW "$built" | awk '$NF ~ /^__[a-z0-9_]+_chk$/ && $NF != "__stack_chk_fail" { print $NF }' | sort -u | tr '\n' ' ') &&
        [ -n "$checked" ]; then
        ok "fortified functions: yes (static program, stripped: hardening-check says '$r'; the build tree's program has $checked)"
    else
        fail "hardening-check, Fortify Source functions: $r"
    fi

    r=$(result "Read-only relocations")
    if [ "$r" = yes ]; then
        ok "read-only relocations: yes"
    else
        fail "hardening-check, Read-only relocations: $r"
    fi

    r=$(result "Immediate binding")
    if [ "$r" = yes ]; then
        ok "immediate binding: yes"
    elif [ "$static" -eq 1 ] && ! readelf -lW "$program" | grep '^ *DYNAMIC' >/dev/null; then
        note "immediate binding: not applicable: a static program without a dynamic section binds no symbols"
    else
        fail "hardening-check, Immediate binding: $r"
    fi

    # hardening-check looks for the probe loop that gcc puts in a function
    # whose frame is larger than a page (x86 only). dgrelay's buffers are
    # static, and no function has such a frame: there is nothing to probe,
    # so it says "unknown"; the flag is then checked in the compile units.
    r=$(result "Stack clash protection")
    if [ "$r" = yes ]; then
        ok "stack clash protection: yes"
    elif [[ $r == unknown* ]] && compiled_with -fstack-clash-protection; then
        ok "stack clash protection: yes (hardening-check: '$r': no frame of a page or more to probe; every compile unit has -fstack-clash-protection)"
    else
        cat "$work/ownflags.txt"
        fail "hardening-check, Stack clash protection: $r"
    fi

    # Control flow integrity: the x86 marks IBT and SHSTK. The linker marks
    # the program only when every object it links has them, the C library's
    # start files (crt1.o, crti.o, crtn.o) included; glibc 2.36 of Debian 12
    # is built without them, so no program linked there is marked. That one
    # cause, and no other, is let through: every object compiled from
    # dgrelay's sources must carry both marks and every compile unit
    # -fcf-protection, and a start file of the C library must lack them.
    r=$(result "Control flow integrity")
    if ! is_x86 "$arch"; then
        note "control flow integrity: the x86 marks IBT and SHSTK do not apply to $arch"
    elif [ "$r" = yes ]; then
        ok "control flow integrity: yes"
    else
        local objects unmarked=0 crt cxx lacking=""
        objects=$(find "$build_dir/CMakeFiles/dgrelay.dir" "$build_dir/src/CMakeFiles/dgrelaycore.dir" \
            -name '*.o' 2>/dev/null | sort)
        for f in $objects; do
            readelf -nW "$f" | grep 'x86 feature: IBT, SHSTK' >/dev/null || {
                echo "   ${f#"$build_dir"/} has no IBT, SHSTK marks"
                unmarked=1
            }
        done
        cxx=$(cached CMAKE_CXX_COMPILER)
        for crt in crt1.o Scrt1.o rcrt1.o crti.o crtn.o; do
            crt=$("$cxx" -print-file-name="$crt" 2>/dev/null) || continue
            [ -f "$crt" ] || continue
            readelf -nW "$crt" | grep 'x86 feature: IBT, SHSTK' >/dev/null || lacking="$lacking $(basename "$crt")"
        done
        if [ -n "$objects" ] && [ "$unmarked" -eq 0 ] && [ -n "$lacking" ] &&
            compiled_with -fcf-protection; then
            note "control flow integrity: hardening-check says '$r', and the cause is the C library's:" \
                "its start files$lacking carry no IBT, SHSTK marks, so the linker marks no program here;" \
                "every object compiled from dgrelay's sources has both marks (-fcf-protection)"
        else
            fail "hardening-check, Control flow integrity: $r"
        fi
    fi
}

# --- manual page and console messages --------------------------------------

# Not indented: it holds a Python program in a here-document.
check_manual() {
echo "== manual page"
page="$source_dir/docs/dgrelay.1"
# A fixed locale, so that man has nothing to say about the environment.
for warnings in --warnings --warnings=all; do
    if ! LC_ALL=C.UTF-8 MANWIDTH=80 man "$warnings" -l "$page" >/dev/null 2>"$work/man.err" ||
        [ -s "$work/man.err" ]; then
        cat "$work/man.err"
        fail "man $warnings -l docs/dgrelay.1 reports problems"
    else
        ok "MANWIDTH=80 man $warnings -l docs/dgrelay.1: no warnings"
    fi
done
if LC_ALL=C.UTF-8 lexgrog "$page" >"$work/whatis.txt" 2>&1 &&
    grep -q 'dgrelay - ' "$work/whatis.txt"; then
    ok "lexgrog finds the NAME line: $(sed 's/^[^"]*"//; s/"$//' "$work/whatis.txt")"
else
    cat "$work/whatis.txt"
    fail "lexgrog finds no NAME line (dgrelay - ...) in docs/dgrelay.1"
fi

echo "== console messages in the manual page and README.md"
if ! python3 - "$source_dir" >"$work/messages.txt" 2>&1 <<'EOF'; then
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
catalogue = root / "src/messages/messages.h"

# The catalogue names every console line once, each on one line of the form
#   inline constexpr char NAME[] = "TEXT";
# NAME in lowercase letters and digits, TEXT a C string literal with no
# escapes but \n, \" and \\, ending in \n (printf conversions stand for
# the text they print). A line of code that declares a char constant in any
# other way fails the check, so that no message is left out unseen.
entry = re.compile(r'\s*inline constexpr char ([a-z0-9]+)\[\] = "((?:[^"\\]|\\[n"\\])*)";\s*')
escapes = {"n": "\n", '"': '"', "\\": "\\"}
messages, names, problems = set(), set(), []
try:
    lines = catalogue.read_text(encoding="utf-8").splitlines()
except OSError as e:
    print(f"cannot read the message catalogue: {e}")
    sys.exit(1)
for number, line in enumerate(lines, 1):
    m = entry.fullmatch(line)
    if m is None:
        code = line.strip()
        if not code.startswith(("//", "/*", "*")) and re.search(r"\bconstexpr\b.*\bchar\b", code):
            problems.append(f"line {number} is not of the catalogue's form: {line.strip()}")
        continue
    name, text = m.group(1), re.sub(r"\\(.)", lambda e: escapes[e.group(1)], m.group(2))
    if name in names:
        problems.append(f"line {number}: {name} is defined twice")
    names.add(name)
    if not text.endswith("\n") or "\n" in text[:-1] or not text[:-1].strip():
        problems.append(f"line {number}: {name} is not one line ending in a line feed")
        continue
    messages.add(text[:-1].strip())
if not messages:
    problems.append(f"no console messages in {catalogue.relative_to(root)}: "
                    "the catalogue or its reading is broken")
if problems:
    for problem in problems:
        print(problem)
    sys.exit(1)


def roff_text(page):
    """The words of a man(7) page: macros, quotes and escapes taken out."""
    joined = {"BR", "RB", "BI", "IB", "IR", "RI"}
    spaced = {"B", "I", "SM", "SB", "SH", "SS", "TH"}
    words = []
    for line in page.splitlines():
        if re.match(r"^[.']\s*\\\"", line):
            continue
        if line[:1] in ".'":
            m = re.match(r"^[.']\s*(\S+)\s*(.*)$", line)
            if not m:
                continue
            macro, rest = m.group(1), m.group(2)
            args = re.findall(r'"((?:[^"]|"")*)"|(\S+)', rest)
            args = [q.replace('""', '"') if q else w for q, w in args]
            if macro in joined:
                line = "".join(args)
            elif macro in spaced:
                line = " ".join(args)
            elif macro == "IP" and args:
                line = args[0]
            else:
                continue
        words.append(line)
    text = " ".join(words)
    named = {"aq": "'", "dq": '"', "lq": '"', "rq": '"', "oq": "'", "cq": "'",
             "em": "--", "en": "-", "hy": "-", "bu": "*", "rs": "\\", "ti": "~"}
    text = re.sub(r"\\f(\[[^]]*\]|\(..|.)", "", text)
    text = re.sub(r"\\\((..)", lambda m: named.get(m.group(1), ""), text)
    text = re.sub(r"\\\[(\w+)\]", lambda m: named.get(m.group(1), ""), text)
    text = re.sub(r"\\s[-+]?\d", "", text)
    text = text.replace("\\-", "-").replace("\\e", "\\").replace("\\ ", " ")
    text = text.replace("\\~", " ")
    text = re.sub(r"\\[&%|^c]", "", text)
    return re.sub(r"\s+", " ", text)


def markdown_text(page):
    return re.sub(r"\s+", " ", page.replace("`", ""))


def pattern(message):
    """The message as a pattern; a printf conversion stands for any text."""
    parts = re.split(r"%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z)?[sdiuxXc]", message)
    pieces = [re.escape(piece.replace("%%", "%")) for piece in parts]
    return re.compile(r"\S.{0,80}?".join(pieces).replace(r"\ ", r"\s+"))


documents = {
    "docs/dgrelay.1": roff_text((root / "docs/dgrelay.1").read_text(encoding="utf-8")),
    "README.md": markdown_text((root / "README.md").read_text(encoding="utf-8")),
}
missing = 0
for name, text in documents.items():
    for message in sorted(messages):
        if not pattern(message).search(text):
            print(f"{name} lacks the console message: {message}")
            missing += 1
print(f"{len(messages)} console messages in {catalogue.relative_to(root)}:")
for message in sorted(messages):
    print(f"   {message}")
sys.exit(1 if missing else 0)
EOF
    cat "$work/messages.txt"
    fail "console messages unread, or missing from the manual page or README.md (see above)"
else
    cat "$work/messages.txt"
    ok "every console message appears in docs/dgrelay.1 and in README.md"
fi
}

# --- systemd units --------------------------------------------------------

# The directives of a unit file: its lines that are neither comments nor
# blank nor section headers, in order.
directives() {
    sed -e '/^[[:space:]]*[#;]/d' -e '/^[[:space:]]*$/d' -e '/^\[/d' "$1"
}

# verify_unit DIR UNIT: systemd-analyze verify of DIR/UNIT (an instance name
# for a template in DIR); prints its output; status 0 when it has nothing
# to say about the unit, 1 when it has, 2 when it cannot run here.
verify_unit() {
    local status=0
    systemd-analyze verify --man=no "$1/$2" >"$work/verify.txt" 2>&1 || status=$?
    sed 's/^/   /' "$work/verify.txt"
    # Any remark about the unit counts, a key it ignores included; a failure
    # that names other things only is this machine's.
    if grep -q 'dgrelay' "$work/verify.txt"; then
        return 1
    elif [ "$status" -ne 0 ]; then
        return 2
    fi
    return 0
}

check_units() {
    echo "== systemd units"
    local single="$source_dir/packaging/dgrelay.service"
    local template="$source_dir/packaging/dgrelay@.service"
    local unit execstart mark
    mark=$(marked)
    for unit in "$single" "$template"; do
        execstart=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
        [ "$execstart" = /usr/bin/dgrelay ] ||
            fail "$(basename "$unit"): ExecStart= starts '$execstart', not /usr/bin/dgrelay"
        for line in Restart=always DynamicUser=yes UMask=0077; do
            grep -qx "$line" "$unit" || fail "$(basename "$unit") lacks the line $line"
        done
    done
    for line in StateDirectory=dgrelay 'WorkingDirectory=%S/dgrelay'; do
        grep -qx "$line" "$single" || fail "dgrelay.service lacks the line $line"
    done
    for line in 'StateDirectory=dgrelay/%i' 'WorkingDirectory=%S/dgrelay/%i'; do
        grep -qx "$line" "$template" || fail "dgrelay@.service lacks the line $line"
    done
    # The same service and sandbox: every directive the same, but for the
    # description and the instance's own directory.
    local differ='^(Description|StateDirectory|WorkingDirectory)='
    directives "$single" | grep -Ev "$differ" | sort >"$work/single.txt"
    directives "$template" | grep -Ev "$differ" | sort >"$work/template.txt"
    if ! diff "$work/single.txt" "$work/template.txt" >"$work/units.diff"; then
        sed 's/^/   /' "$work/units.diff"
        fail "dgrelay@.service and dgrelay.service differ in more than Description, StateDirectory and WorkingDirectory (< single, > template)"
    fi
    for name in README.md docs/dgrelay.1; do
        grep -q 'dgrelay@' "$source_dir/$name" || fail "$name does not describe the template unit dgrelay@.service"
    done
    okif "$mark" "both units start /usr/bin/dgrelay, restart it, have the same sandbox; the template works in /var/lib/dgrelay/NAME"

    if ! command -v systemd-analyze >/dev/null 2>&1; then
        fail "no systemd-analyze here (Debian package systemd): the units cannot be verified"
        return
    fi
    # The units, starting the program unpacked above, which exists.
    local program_path="$root/usr/bin/dgrelay" cannot=0 status
    mkdir -p "$work/units" "$work/broken"
    sed "s|^ExecStart=/usr/bin/dgrelay|ExecStart=$program_path|" "$single" >"$work/units/dgrelay.service"
    sed "s|^ExecStart=/usr/bin/dgrelay|ExecStart=$program_path|" "$template" >"$work/units/dgrelay@.service"
    # First a broken copy of the template: verify must find its faults, or
    # its silence proves nothing.
    sed -e "s|^ExecStart=/usr/bin/dgrelay|ExecStart=$program_path|" \
        -e 's|^RestartSec=.*|RestartSec=two|' -e 's|^UMask=.*|UMask=0077\nNoSuchKey=yes|' \
        "$template" >"$work/broken/dgrelay@.service"
    status=0
    verify_unit "$work/broken" dgrelay@selftest.service >/dev/null || status=$?
    case $status in
    1) ok "systemd-analyze verify reports the faults of a broken copy of the template" ;;
    2) cannot=1 ;;
    *) fail "systemd-analyze verify finds nothing wrong with a broken unit here: it cannot check the units" ;;
    esac
    for unit in dgrelay.service dgrelay@dns.service; do
        [ "$cannot" -eq 0 ] || break
        status=0
        verify_unit "$work/units" "$unit" || status=$?
        case $status in
        0) ok "systemd-analyze verify $unit: no problems" ;;
        1) fail "systemd-analyze verify finds problems in $unit (packaging/${unit/@dns/@})" ;;
        *) cannot=1 ;;
        esac
    done
    if [ "$cannot" -eq 1 ]; then
        cat "$work/verify.txt"
        skipped "systemd-analyze verify cannot run here (see above)"
    fi
}

# --- Windows zip -----------------------------------------------------------

# crlf FILE: every line of FILE ends in CR LF, the last one too.
crlf() {
    local lines ends
    lines=$(tr -cd '\n' <"$1" | wc -c)
    ends=$(grep -c $'\r$' "$1" || true)
    [ "$lines" -gt 0 ] && [ "$lines" -eq "$ends" ] && [ "$(tail -c 1 "$1" | od -An -tx1 | tr -d ' ')" = 0a ]
}

check_zip() {
    echo "== Windows zip"
    if [ ! -f "$windows_dir/dgrelay.exe" ]; then
        skipped "the Windows zip: $windows_dir holds no dgrelay.exe (build it first)"
        return
    fi
    zip=$(makepackage "$windows_dir" ZIP) || { fail "cpack made no zip in $windows_dir"; return; }
    ok "cpack made $(basename "$zip")"
    unzip -Z1 "$zip" | grep -v '/$' >"$work/zip.txt"
    local mark exe folder name
    mark=$(marked)
    exe=$(grep -E '(^|/)dgrelay\.exe$' "$work/zip.txt" || true)
    if [ -z "$exe" ]; then
        fail "the zip holds no dgrelay.exe"
        return
    fi
    folder=$(dirname "$exe")
    [ "$folder" = . ] && folder="" || folder="$folder/"
    local files="dgrelay.exe Varnok.txt README-windows.txt README.md LICENSE.txt dgrelay-loop.cmd dgrelay-service.cmd"
    for name in $files; do
        grep -qxF "$folder$name" "$work/zip.txt" || fail "the zip holds no $name beside dgrelay.exe"
    done
    local rel
    while read -r name; do
        rel=${name#"$folder"}
        case " $files " in
        *" $rel "*) [ "$folder$rel" = "$name" ] && continue ;;
        esac
        fail "the zip holds an unexpected file: $name"
    done <"$work/zip.txt"
    okif "$mark" "the zip holds $files in ${folder:-its top}, and nothing else"

    mark=$(marked)
    unzip -q -o "$zip" -d "$work/zip"
    local dir="$work/zip/$folder"
    for name in Varnok.txt README-windows.txt LICENSE.txt dgrelay-loop.cmd dgrelay-service.cmd; do
        [ -f "$dir$name" ] || continue
        crlf "$dir$name" || fail "$name in the zip does not end every line in CR LF"
    done
    tr -d '\r' <"$dir/LICENSE.txt" | cmp -s - "$source_dir/LICENSE" ||
        fail "LICENSE.txt in the zip is not LICENSE (with CR LF)"
    tr -d '\r' <"$dir/dgrelay-loop.cmd" | cmp -s - "$source_dir/packaging/dgrelay-loop.cmd" ||
        fail "dgrelay-loop.cmd in the zip is not packaging/dgrelay-loop.cmd (with CR LF)"
    for text in 'cd /d "%~dp0"' 'dgrelay.exe' 'timeout /t 2 /nobreak' 'goto again'; do
        grep -qF "$text" "$source_dir/packaging/dgrelay-loop.cmd" ||
            fail "dgrelay-loop.cmd lacks '$text'"
    done
    tr -d '\r' <"$dir/dgrelay-service.cmd" | cmp -s - "$source_dir/packaging/dgrelay-service.cmd" ||
        fail "dgrelay-service.cmd in the zip is not packaging/dgrelay-service.cmd (with CR LF)"
    # The service runs the program of the script's own folder, as a service.
    for text in 'sc create dgrelay binPath= "\"%~dp0dgrelay.exe\" --service"' 'sc start dgrelay' \
        'sc stop dgrelay' 'sc delete dgrelay'; do
        grep -qF "$text" "$source_dir/packaging/dgrelay-service.cmd" ||
            fail "dgrelay-service.cmd lacks '$text'"
    done
    for text in dgrelay-loop.cmd dgrelay-service.cmd dgrelay.log LICENSE.txt; do
        grep -qF "$text" "$source_dir/packaging/README-windows.txt" ||
            fail "README-windows.txt does not describe $text"
    done
    okif "$mark" "LICENSE.txt, dgrelay-loop.cmd and dgrelay-service.cmd as in the source tree, all text files with CR LF"

    mark=$(marked)
    local program="$work/zip/$exe"
    file -b "$program" | grep '^PE32+' >/dev/null || fail "dgrelay.exe in the zip is not a 64-bit Windows program"
    x86_64-w64-mingw32-objdump -p "$program" >"$work/pe.txt"
    for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
        grep -qE "^[[:space:]]+$flag\$" "$work/pe.txt" ||
            fail "dgrelay.exe lacks $flag in its DllCharacteristics"
    done
    # Windows' own DLLs only: ADVAPI32.dll for CryptGenRandom, with which
    # libssp (linked statically for the stack protector) makes its canary;
    # IPHLPAPI.dll for the list of this host's addresses.
    local dlls foreign
    dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$work/pe.txt" | sort -f | tr '\n' ' ')
    foreign=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$work/pe.txt" |
        grep -viE '^(kernel32|msvcrt|ws2_32|advapi32|iphlpapi)\.dll$' | tr '\n' ' ' || true)
    [ -z "$foreign" ] || fail "dgrelay.exe imports DLLs beyond KERNEL32, msvcrt, WS2_32, ADVAPI32 and IPHLPAPI: $foreign"
    # The zip's program is stripped; the build tree's has the symbols.
    if ! x86_64-w64-mingw32-nm "$windows_dir/dgrelay.exe" 2>/dev/null | grep ' T __stack_chk_fail$' >/dev/null ||
        ! grep -q 'CryptGenRandom' "$work/pe.txt"; then
        fail "dgrelay.exe has no stack protector (no __stack_chk_fail in $windows_dir/dgrelay.exe, or no canary set-up in the zip's)"
    fi
    okif "$mark" "dgrelay.exe: ASLR (high entropy), DEP, stack protector; imports $dlls"
}

# --- the checks --------------------------------------------------------------

check_deb
if [ "$mode" = full ]; then
    check_manual
    check_units
    if [ -n "$windows_dir" ]; then
        check_zip
    fi
fi

stage_end

#!/usr/bin/env bash
# Checks the packaging of dgrelay:
#   - cpack makes the Debian package in BUILD_DIR, with the right control
#     fields, and it unpacks into a temporary root with the program, the
#     manual page and the documents, the same as in the source tree, and
#     nothing else;
#   - the manual page docs/dgrelay.1 renders without any warning;
#   - every console message of the program (the texts ending in a line feed
#     in src/**/*.cpp) appears in the manual page and in README.md;
#   - the systemd unit is valid (when systemd-analyze is there) and starts
#     the program where the package installs it;
#   - with WINDOWS_BUILD_DIR holding dgrelay.exe: cpack makes the zip, with
#     dgrelay.exe, Varnok.txt and README-windows.txt side by side.
# Installs the Debian packages it needs when they are missing.
#
# Usage: tests/packaging-check.sh BUILD_DIR [WINDOWS_BUILD_DIR]
# The build directories must be configured already (cmake -S . -B DIR, and
# for Windows with -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake); cpack
# builds what is missing.
set -euo pipefail

usage() {
    echo "usage: $0 BUILD_DIR [WINDOWS_BUILD_DIR]" >&2
    exit 2
}
[ $# -ge 1 ] && [ $# -le 2 ] || usage

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$1" && pwd) || usage
windows_dir=""
if [ $# -eq 2 ]; then
    windows_dir=$(cd "$2" 2>/dev/null && pwd) || windows_dir="$2"
fi

failures=()
fail() {
    echo "FAIL: $*"
    failures+=("$*")
}
ok() {
    echo "ok: $*"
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
die() {
    echo "FAIL: $*" >&2
    echo "packaging check FAILED" >&2
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Tools, by the Debian package that has them.
need="dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev file:file readelf:binutils
man:man-db lexgrog:man-db groff:groff-base gzip:gzip python3:python3"
if [ -n "$windows_dir" ]; then
    need="$need unzip:unzip"
fi
missing=""
for pair in $need; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || missing="$missing ${pair#*:}"
done
if [ -n "$missing" ]; then
    missing=$(echo "$missing" | tr ' ' '\n' | sort -u | tr '\n' ' ')
    echo "== installing: $missing"
    run=""
    [ "$(id -u)" -eq 0 ] || run="sudo"
    $run apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $run apt-get install -y -qq \
        --no-install-recommends $missing
fi
command -v cpack >/dev/null 2>&1 || die "cpack not found (Debian package cmake)"

# Runs cpack with generator $2 in build directory $1 and prints the path of
# the package it made.
makepackage() {
    local dir=$1 generator=$2 log
    log="$work/cpack-$generator.log"
    # A tree configured before CMakeLists.txt included the packaging rules
    # gets them by configuring it once more.
    [ -f "$dir/CPackConfig.cmake" ] || cmake "$dir" >"$log" 2>&1 || true
    [ -f "$dir/CPackConfig.cmake" ] ||
        die "$dir has no CPackConfig.cmake: configure it with CMakeLists.txt" \
            "including packaging/packaging.cmake"
    if ! (cd "$dir" && cpack -G "$generator") >"$log" 2>&1; then
        cat "$log" >&2
        die "cpack -G $generator failed in $dir"
    fi
    local package
    package=$(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$log" | tail -n 1)
    if [ -z "$package" ] || [ ! -f "$package" ]; then
        cat "$log" >&2
        die "cpack -G $generator in $dir named no package it made"
    fi
    echo "$package"
}

echo "== Debian package"
deb=$(makepackage "$build_dir" DEB) || exit 1
ok "cpack made $(basename "$deb")"

mark=$(marked)
field() {
    dpkg-deb --field "$deb" "$1"
}
[ "$(field Package)" = dgrelay ] || fail "Package field is '$(field Package)', not dgrelay"
[ "$(field Section)" = net ] || fail "Section field is '$(field Section)', not net"
[ -n "$(field Maintainer)" ] || fail "the package has no Maintainer field"
[ -n "$(field Description)" ] || fail "the package has no Description field"
case ", $(field Depends)" in
*", libc6"*) ;;
*) fail "Depends ('$(field Depends)') does not name libc6" ;;
esac
echo "   Depends: $(field Depends)"
okif "$mark" "control fields: Package, Section, Maintainer, Description, Depends"

# The package's regular files, without the leading "./".
dpkg-deb --contents "$deb" >"$work/contents.txt"
awk '$1 ~ /^-/ { sub(/^\.\//, "", $6); print $6 }' "$work/contents.txt" |
    sort >"$work/files.txt"
if grep -qx 'usr/share/man/man1/dgrelay.1.gz' "$work/files.txt"; then
    manpage=usr/share/man/man1/dgrelay.1.gz
else
    manpage=usr/share/man/man1/dgrelay.1
fi
doc=usr/share/doc/dgrelay
mark=$(marked)
printf '%s\n' usr/bin/dgrelay "$manpage" "$doc/README.md" "$doc/Varnok.txt" \
    "$doc/examples/dgrelay.service" | sort >"$work/expected.txt"
while read -r path; do
    grep -qx "$path" "$work/files.txt" || fail "the package lacks $path"
done <"$work/expected.txt"
while read -r path; do
    grep -qx "$path" "$work/expected.txt" || fail "the package holds an unexpected file: $path"
done <"$work/files.txt"
okif "$mark" "dpkg-deb --contents lists the $(wc -l <"$work/expected.txt") expected files and no other"

root="$work/root"
mkdir -p "$root"
dpkg -x "$deb" "$root"
if [ -x "$root/usr/bin/dgrelay" ] && file -b "$root/usr/bin/dgrelay" | grep -q '^ELF'; then
    ok "usr/bin/dgrelay is an executable ELF program"
else
    fail "usr/bin/dgrelay is missing, not executable or not an ELF program"
fi
mark=$(marked)
same() {  # same UNPACKED SOURCE: the unpacked file equals the source file
    if [ ! -f "$root/$1" ]; then
        fail "dpkg -x gave no $1"
    elif ! cmp -s "$root/$1" "$source_dir/$2"; then
        fail "$1 in the package differs from $2"
    fi
}
same "$doc/README.md" README.md
same "$doc/Varnok.txt" docs/Varnok.txt
same "$doc/examples/dgrelay.service" packaging/dgrelay.service
if [ -f "$root/$manpage" ]; then
    case $manpage in
    *.gz) gzip -dc "$root/$manpage" >"$work/dgrelay.1" ;;
    *) cp "$root/$manpage" "$work/dgrelay.1" ;;
    esac
    cmp -s "$work/dgrelay.1" "$source_dir/docs/dgrelay.1" ||
        fail "$manpage in the package differs from docs/dgrelay.1"
fi
okif "$mark" "dpkg -x: program, manual page and documents installed as in the source tree"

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


def literals(code):
    """The string literals of C++ code, adjacent ones joined, raw text."""
    found, i, n = [], 0, len(code)
    current, joining = None, False
    while i < n:
        c = code[i]
        if code.startswith("//", i):
            i = code.find("\n", i)
            i = n if i < 0 else i
        elif code.startswith("/*", i):
            i = code.find("*/", i + 2)
            i = n if i < 0 else i + 2
        elif c == "'":
            i += 1
            while i < n and code[i] != "'":
                i += 2 if code[i] == "\\" else 1
            i += 1
            joining = False
        elif c == '"':
            j = i + 1
            while j < n and code[j] != '"':
                j += 2 if code[j] == "\\" else 1
            text = code[i + 1:j]
            if joining and current is not None:
                found[-1] += text
            else:
                found.append(text)
            current, joining = text, True
            i = j + 1
        else:
            if not c.isspace():
                joining = False
            i += 1
    return found


def unescape(text):
    escapes = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'", "r": "\r"}
    return re.sub(r"\\(.)", lambda m: escapes.get(m.group(1), m.group(1)), text)


messages = set()
for source in sorted(root.glob("src/**/*.cpp")):
    for raw in literals(source.read_text(encoding="utf-8")):
        if raw.endswith("\\n"):
            messages.add(unescape(raw)[:-1].strip())
messages.discard("")
if not messages:
    print("no console messages found in src/**/*.cpp: the extraction is broken")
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
    parts = re.split(r"%[-+ #0]*\d*(?:\.\d+)?[sdiuxXc]", message)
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
print(f"{len(messages)} console messages in src/**/*.cpp:")
for message in sorted(messages):
    print(f"   {message}")
sys.exit(1 if missing else 0)
EOF
    cat "$work/messages.txt"
    fail "console messages missing from the manual page or README.md (see above)"
else
    cat "$work/messages.txt"
    ok "every console message appears in docs/dgrelay.1 and in README.md"
fi

echo "== systemd unit"
unit="$source_dir/packaging/dgrelay.service"
execstart=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
if [ "$execstart" = /usr/bin/dgrelay ]; then
    ok "ExecStart= starts /usr/bin/dgrelay, where the package installs it"
else
    fail "ExecStart= starts '$execstart', not /usr/bin/dgrelay"
fi
for line in Restart=always StateDirectory=dgrelay 'WorkingDirectory=%S/dgrelay'; do
    grep -qx "$line" "$unit" || fail "the unit lacks the line $line"
done
if command -v systemd-analyze >/dev/null 2>&1; then
    # The same unit, starting the program unpacked above, which exists.
    sed "s|^ExecStart=/usr/bin/dgrelay|ExecStart=$root/usr/bin/dgrelay|" "$unit" \
        >"$work/dgrelay.service"
    # Any remark about the unit counts, a key it ignores included; a
    # failure that names other things only is this machine's.
    verified=0
    systemd-analyze verify --man=no "$work/dgrelay.service" >"$work/verify.txt" 2>&1 ||
        verified=$?
    cat "$work/verify.txt"
    if grep -q 'dgrelay' "$work/verify.txt"; then
        fail "systemd-analyze verify finds problems in packaging/dgrelay.service"
    elif [ "$verified" -ne 0 ]; then
        echo "skipped: systemd-analyze verify cannot run here (see above)"
    else
        ok "systemd-analyze verify: no problems"
    fi
else
    echo "skipped: no systemd-analyze here"
fi

if [ -n "$windows_dir" ]; then
    echo "== Windows zip"
    if [ ! -f "$windows_dir/dgrelay.exe" ]; then
        echo "skipped: $windows_dir holds no dgrelay.exe (build it first)"
    else
        zip=$(makepackage "$windows_dir" ZIP) || exit 1
        ok "cpack made $(basename "$zip")"
        unzip -Z1 "$zip" >"$work/zip.txt"
        mark=$(marked)
        exe=$(grep -E '(^|/)dgrelay\.exe$' "$work/zip.txt" || true)
        if [ -z "$exe" ]; then
            fail "the zip holds no dgrelay.exe"
        else
            folder=$(dirname "$exe")
            [ "$folder" = . ] && folder="" || folder="$folder/"
            for name in Varnok.txt README-windows.txt; do
                grep -qx "$folder$name" "$work/zip.txt" ||
                    fail "the zip holds no $name beside dgrelay.exe"
            done
            unzip -q -o "$zip" "$exe" -d "$work/zip"
            file -b "$work/zip/$exe" | grep -q '^PE32' ||
                fail "dgrelay.exe in the zip is not a Windows program"
            okif "$mark" "the zip holds dgrelay.exe, Varnok.txt and README-windows.txt in ${folder:-its top}"
        fi
    fi
fi

if [ ${#failures[@]} -gt 0 ]; then
    echo "packaging check FAILED: ${#failures[@]} problem(s):"
    printf '   %s\n' "${failures[@]}"
    exit 1
fi
echo "packaging check passed"

#!/usr/bin/env bash
# Checks that the service recipes of the README, of the units' comments and
# of the manual page work as they are written.
#
#   tests/service-recipes.sh PROGRAM [SOURCE_DIR]
#
# PROGRAM is a built dgrelay; SOURCE_DIR is the tree whose README.md,
# packaging/dgrelay.service, packaging/dgrelay@.service and docs/dgrelay.1
# are checked (default: the tree this script is in). Runs as root: it starts
# the program as the unit's user, in the unit's user namespace setting, with
# the unit's capabilities. Installs the Debian packages it needs when they
# are missing.
#
# Exit status 0 when every check passed, 1 when one failed, 77 when it
# cannot run here (not root, no user or network namespaces); with CI=true
# that is a failure too.
#
# 1. A localport below 1024. Every drop-in of those documents that grants
#    CAP_NET_BIND_SERVICE is read, together with the unit it is for, the way
#    systemd merges them (User=, DynamicUser=, PrivateUsers=,
#    NoNewPrivileges=, CapabilityBoundingSet=, AmbientCapabilities=,
#    UMask=), and the program is started the way systemd would start it:
#    as that user (a free UID of the dynamic range for DynamicUser=), in a
#    user namespace of its own with root and that user mapped to themselves
#    for PrivateUsers=, with that bounding set and those ambient
#    capabilities, and no new privileges. It must bind port 53 and relay a
#    datagram sent there from 127.0.0.1 to its primary. The rest of the
#    sandbox (mounts, system call filter) plays no part in binding a port
#    and is not reproduced. So that a pass means something, the same runs
#    show, for each unit: the unit alone relays on its default port, the
#    unit alone cannot bind port 53, and the drop-in with PrivateUsers=yes
#    added cannot either ("bind() failed."). systemd-analyze verify reads
#    each unit with its drop-in without a remark (first shown to report a
#    broken drop-in).
# 2. The order of each recipe: every unit it starts (enable --now, start,
#    restart) finds its Varnok.txt already written in its working directory,
#    so that no relay ever comes up with the built-in defaults; each
#    Varnok.txt goes into a directory that the recipe has made or that a
#    started unit owns, and that is the working directory of a unit it
#    starts; and each unit's working directory is its state directory.
#
# All traffic stays in a network namespace of this script's own, where
# 127.0.0.1 is the only address; one datagram per run.
set -uo pipefail

usage() {
    echo "usage: $0 PROGRAM [SOURCE_DIR]" >&2
    exit 1
}
if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
program=$(readlink -f "$1" 2>/dev/null) || usage
source_dir=$(cd "${2:-$(dirname "$0")/..}" 2>/dev/null && pwd) || usage
[ -x "$program" ] || { echo "FAIL: $1 is not an executable program"; exit 1; }

skip() {
    if [ "${CI:-}" = true ]; then
        echo "FAIL: $*"
        exit 1
    fi
    echo "skipped: $*"
    exit 77
}

if [ "${DGRELAY_RECIPES_NETNS:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || skip "needs root, to run the program as the units' users"
    # The test scripts' installer, in a subshell of its own so that the
    # library's traps and names stay out of this script.
    # shellcheck source=tests/lib.sh
    (. "$(dirname "$0")/lib.sh" && needpackages util-linux procps iproute2 socat systemd) ||
        skip "cannot install util-linux, procps, iproute2, socat and systemd"
    unshare --user true 2>/dev/null || skip "no user namespaces here (unshare --user)"
    unshare --net true 2>/dev/null || skip "no network namespaces here (unshare --net)"
    # The network namespace belongs to the host's user namespace, as the
    # host's network does: a capability in a user namespace made later for
    # the program counts there as little as it would on the host.
    DGRELAY_RECIPES_NETNS=1 exec unshare --net -- "$BASH" "$0" "$program" "$source_dir"
fi
ip link set lo up || { echo "FAIL: cannot bring up the loopback interface"; exit 1; }

readme=$source_dir/README.md
manpage=$source_dir/docs/dgrelay.1
single=$source_dir/packaging/dgrelay.service
template=$source_dir/packaging/dgrelay@.service
for f in "$readme" "$manpage" "$single" "$template"; do
    [ -r "$f" ] || { echo "FAIL: $f is missing"; exit 1; }
done

failures=()
fail() {
    echo "FAIL: $*"
    failures+=("$*")
}
ok() {
    echo "ok: $*"
}

work=$(mktemp -d)
chmod 0755 "$work"
started=()
# shellcheck disable=SC2317  # run by the trap
cleanup() {
    local pid
    for pid in "${started[@]}"; do
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The program where every user may run it, as /usr/bin/dgrelay is.
mkdir -p "$work/bin"
cp "$program" "$work/bin/dgrelay"
chmod 0755 "$work/bin/dgrelay"

# --- reading units and drop-ins -----------------------------------------

# service_lines FILE: the Key=Value lines of FILE's [Service] section, in
# order, without the blanks around the key and the value.
service_lines() {
    awk '
        /^[[:space:]]*[#;]/ || /^[[:space:]]*$/ { next }
        /^[[:space:]]*\[/ { section = $0; gsub(/[[:space:]]/, "", section); next }
        section == "[Service]" {
            key = $0; sub(/=.*/, "", key); gsub(/[[:space:]]/, "", key)
            value = $0; sub(/^[^=]*=/, "", value)
            sub(/^[[:space:]]+/, "", value); sub(/[[:space:]]+$/, "", value)
            print key "=" value
        }' "$1"
}

# boolean VALUE: yes or no for a systemd boolean, status 1 for anything else.
boolean() {
    case ${1,,} in
    1 | yes | y | true | t | on) echo yes ;;
    0 | no | n | false | f | off) echo no ;;
    *) return 1 ;;
    esac
}

read -ra all_caps <<<"$(setpriv --list-caps | tr '\n' ' ')"

# capnames TEXT: the capabilities named in TEXT (CAP_NET_BIND_SERVICE ...),
# as setpriv names them (net_bind_service), one per line; status 1 for a
# name that is none.
capnames() {
    local word name known
    for word in $1; do
        name=${word,,}
        name=${name#cap_}
        for known in "${all_caps[@]}"; do
            [ "$known" = "$name" ] && { echo "$name"; continue 2; }
        done
        return 1
    done
}

# capmerge SET INITIAL VALUE: the set (space-separated names) after one more
# assignment VALUE, merged as systemd merges CapabilityBoundingSet= and
# AmbientCapabilities=: an empty value, a lone "~" or a set still at its
# INITIAL value are replaced; otherwise the names are added, or with "~"
# taken away.
capmerge() {
    local set=$1 initial=$2 value=$3 invert=no names c result=()
    if [ "${value:0:1}" = "~" ]; then
        invert=yes
        value=${value:1}
    fi
    names=$(capnames "$value") || return 1
    if [ -z "$names" ] || [ "$set" = "$initial" ]; then
        if [ $invert = yes ]; then
            for c in "${all_caps[@]}"; do
                grep -qx "$c" <<<"$names" || result+=("$c")
            done
        else
            read -ra result <<<"${names//$'\n'/ }"
        fi
    else
        for c in "${all_caps[@]}"; do
            if [ $invert = yes ]; then
                [[ " $set " == *" $c "* ]] && ! grep -qx "$c" <<<"$names" && result+=("$c")
            else
                { [[ " $set " == *" $c "* ]] || grep -qx "$c" <<<"$names"; } && result+=("$c")
            fi
        done
    fi
    echo "${result[*]}"
}

# A UID of systemd's dynamic range that no user, group or process has.
dynamic_uid() {
    local uid
    for ((uid = 61184; uid <= 65519; uid++)); do
        getent passwd "$uid" >/dev/null && continue
        getent group "$uid" >/dev/null && continue
        pgrep -u "$uid" >/dev/null && continue
        echo "$uid"
        return 0
    done
    return 1
}

# execution FILE...: what systemd makes of the [Service] lines of the unit
# file and drop-ins FILE..., in that order, for starting the program; sets
# x_uid, x_gid, x_private, x_nnp, x_bounding, x_ambient, x_umask. Status 1
# (with a message) for a setting it cannot read.
execution() {
    local file line key value user="" group="" dynamic=no all="${all_caps[*]}"
    x_private=no x_nnp=no x_bounding=$all x_ambient="" x_umask=0022
    for file in "$@"; do
        while IFS= read -r line; do
            key=${line%%=*}
            value=${line#*=}
            case $key in
            User) user=$value ;;
            Group) group=$value ;;
            DynamicUser) dynamic=$(boolean "${value:-no}") ;;
            PrivateUsers) x_private=$(boolean "${value:-no}") ;;
            NoNewPrivileges) x_nnp=$(boolean "${value:-no}") ;;
            CapabilityBoundingSet) x_bounding=$(capmerge "$x_bounding" "$all" "$value") ;;
            AmbientCapabilities) x_ambient=$(capmerge "$x_ambient" "" "$value") ;;
            UMask) x_umask=${value:-0022} ;;
            SupplementaryGroups) [ -z "$value" ] || { echo "   $file: SupplementaryGroups= is not reproduced here"; return 1; } ;;
            *) continue ;;
            esac || { echo "   $file: cannot read $line"; return 1; }
        done < <(service_lines "$file")
    done
    if [ "$dynamic" = yes ] && { [ -z "$user" ] || ! getent passwd "$user" >/dev/null; }; then
        x_uid=$(dynamic_uid) || { echo "   no free UID in the dynamic range"; return 1; }
        x_gid=$x_uid
    elif [ -n "$user" ]; then
        x_uid=$(id -u "$user" 2>/dev/null) || { echo "   no user $user here"; return 1; }
        x_gid=$(id -g "$user")
    else
        x_uid=0 x_gid=0
    fi
    if [ -n "$group" ]; then
        x_gid=$(getent group "$group" | cut -d: -f3)
        [ -n "$x_gid" ] || { echo "   no group $group here"; return 1; }
    fi
}

# --- starting the program as the unit would -----------------------------

# running PID: status 0 while PID runs (not ended, nor a zombie).
running() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    [[ $stat != *") Z "* ]]
}

bound() {
    [ -n "$(ss -Hlun "sport = :$1")" ]
}

# start_as_unit DIR OUT: starts the program in DIR, its output to OUT, with
# the x_ settings of the last execution call; sets pid.
start_as_unit() {
    local dir=$1 out=$2 setpriv=(setpriv) ambient="-all" bounding="-all" c
    for c in $x_ambient; do ambient+=",+$c"; done
    for c in $x_bounding; do bounding+=",+$c"; done
    [ "$x_uid" -eq 0 ] || setpriv+=(--reuid="$x_uid" --regid="$x_gid" --clear-groups)
    setpriv+=(--bounding-set="$bounding" --inh-caps="$ambient" --ambient-caps="$ambient")
    [ "$x_nnp" = no ] || setpriv+=(--no-new-privs)
    if [ "$x_private" = no ]; then
        (cd "$dir" && umask "$x_umask" && exec "${setpriv[@]}" "$work/bin/dgrelay") >"$out" 2>&1 &
        pid=$!
        started+=("$pid")
        return
    fi
    # As systemd does it: the new user namespace is made by the process
    # itself, root in the host's namespace; its maps are written from
    # outside (root and the unit's user to themselves); then, inside it, the
    # user and the capabilities are set and the program started.
    local go=$work/go map=$work/map own i
    rm -f "$go"
    mkfifo "$go"
    # shellcheck disable=SC2016  # expanded by that sh
    (cd "$dir" && umask "$x_umask" &&
        exec unshare --user -- sh -c 'read -r _ <"$1"; shift; exec "$@"' sh "$go" \
            "${setpriv[@]}" "$work/bin/dgrelay") >"$out" 2>&1 &
    pid=$!
    started+=("$pid")
    own=$(readlink /proc/self/ns/user)
    for ((i = 0; i < 500; i++)); do
        running "$pid" || return
        [ "$(readlink "/proc/$pid/ns/user" 2>/dev/null)" != "$own" ] && break
        sleep 0.01
    done
    # One write each, as the kernel wants it.
    if [ "$x_uid" -eq 0 ]; then printf '0 0 1\n'; else printf '0 0 1\n%s %s 1\n' "$x_uid" "$x_uid"; fi >"$map"
    cat "$map" >"/proc/$pid/uid_map" || echo "   cannot write the uid map" >>"$out"
    if [ "$x_gid" -eq 0 ]; then printf '0 0 1\n'; else printf '0 0 1\n%s %s 1\n' "$x_gid" "$x_gid"; fi >"$map"
    cat "$map" >"/proc/$pid/gid_map" || echo "   cannot write the gid map" >>"$out"
    # shellcheck disable=SC2016  # expanded by that sh
    timeout 5 sh -c 'echo >"$1"' sh "$go"
}

stop() {
    local p rest=()
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    for p in "${started[@]}"; do
        [ "$p" = "$1" ] || rest+=("$p")
    done
    started=("${rest[@]}")
}

# relay_run LABEL PORT FILE...: runs the program under the unit file and
# drop-ins FILE... with localport PORT and a primary on 127.0.0.1; sets
# outcome to "relays" (bound and the datagram reached the primary),
# "bind() failed." (it ended with that line) or a description of what else
# happened.
run_count=0
relay_run() {
    local label=$1 port=$2 primary=27255 payload dir out got peer i j status
    shift 2
    run_count=$((run_count + 1))
    payload="dgrelay service recipe run $run_count"
    dir=$work/run$run_count
    out=$dir.out
    got=$dir.got
    if ! execution "$@" >"$out"; then
        outcome="unreadable settings: $(cat "$out")"
        return
    fi
    # The working directory as the unit's state directory is: the user's own.
    mkdir -p "$dir"
    # noreply 1, nosecondary 1, no spy file, timeoutms 1000.
    printf '%s\n' 1 1 0 0 1000 "$port" 127.0.0.1 "$primary" 127.0.0.1 27256 >"$dir/Varnok.txt"
    chown -R "$x_uid:$x_gid" "$dir"
    chmod 0700 "$dir"

    : >"$got"
    socat -u "UDP4-RECV:$primary,bind=127.0.0.1" "OPEN:$got,append" 2>/dev/null &
    peer=$!
    started+=("$peer")
    for ((i = 0; i < 500; i++)); do
        bound "$primary" && break
        sleep 0.01
    done

    start_as_unit "$dir" "$out"
    outcome="neither bound port $port nor ended within 10 seconds"
    for ((i = 0; i < 1000; i++)); do
        if ! running "$pid"; then
            status=0
            wait "$pid" 2>/dev/null || status=$?
            if grep -qx 'bind() failed\.' "$out"; then
                outcome="bind() failed."
            else
                outcome="ended with status $status: $(tr '\n' ' ' <"$out")"
            fi
            break
        fi
        if bound "$port"; then
            printf '%s' "$payload" | socat -u - "UDP4-SENDTO:127.0.0.1:$port"
            outcome="bound port $port, but the datagram did not reach the primary"
            for ((j = 0; j < 1000; j++)); do
                [ "$(cat "$got")" = "$payload" ] && { outcome=relays; break; }
                sleep 0.01
            done
            break
        fi
        sleep 0.01
    done
    stop "$pid"
    stop "$peer"
    echo "   $label: uid $x_uid, private users $x_private, no new privileges $x_nnp," \
        "bounding set {${x_bounding// /,}}, ambient {${x_ambient// /,}}: $outcome"
}

# expect_run LABEL PORT EXPECTED FILE...
expect_run() {
    local label=$1 port=$2 expected=$3
    shift 3
    relay_run "$label" "$port" "$@"
    if [ "$outcome" = "$expected" ]; then
        ok "$label: $expected"
    else
        fail "$label: expected '$expected', got '$outcome'"
    fi
}

# --- finding the recipes --------------------------------------------------

# readme_section TITLE: the lines of the README section with that heading,
# up to the next heading.
readme_section() {
    awk -v title="$1" '
        /^#+ / { inside = ($0 ~ "^#+ " title "$"); next }
        inside' "$readme"
}

# The EXAMPLES section of the manual page, the roff escapes of its commands
# undone.
manpage_examples() {
    awk '/^\.SH / { inside = ($0 ~ /^\.SH EXAMPLES/); next } inside' "$manpage" |
        sed -e 's/\\-/-/g' -e 's/\\e/\\/g' -e "s/\\\\(aq/'/g"
}

# The header comment of a unit file, up to its first section.
unit_header() {
    awk '/^\[/ { exit } { print }' "$1"
}

# dropins TEXT_KIND < TEXT: writes the drop-ins of TEXT that grant
# CAP_NET_BIND_SERVICE, one file each, to $work/dropins/N.conf, each with a
# file N.for naming the unit it is for: the one of the last "systemctl edit
# UNIT" before it (unless --full), else $default_unit. TEXT_KIND tells the
# form of a drop-in's lines: readme (indented by four blanks), comment
# ("#" and three blanks or more) or roff (between .EX and .EE).
dropin_count=0
dropins() {
    local kind=$1 line body="" inblock=no unit=$default_unit content
    mkdir -p "$work/dropins"
    flush() {
        if [ -n "$body" ] && grep -q 'CAP_NET_BIND_SERVICE' <<<"$body"; then
            dropin_count=$((dropin_count + 1))
            content=$body
            grep -qx '\[Service\]' <<<"$content" || content=$'[Service]\n'$content
            printf '%s\n' "$content" >"$work/dropins/$dropin_count.conf"
            echo "$unit" >"$work/dropins/$dropin_count.for"
            echo "$source_name" >"$work/dropins/$dropin_count.from"
        fi
        body=""
    }
    while IFS= read -r line; do
        case $kind in
        readme) [[ $line =~ ^\ {4}(.*)$ ]] && line=${BASH_REMATCH[1]} || line=$'\x01'$line ;;
        comment) [[ $line =~ ^#\ {3,}(.*)$ ]] && line=${BASH_REMATCH[1]} || line=$'\x01'$line ;;
        roff)
            case $line in
            .EX) inblock=yes; continue ;;
            .EE) inblock=no; flush; continue ;;
            esac
            [ $inblock = yes ] || line=$'\x01'$line
            ;;
        esac
        if [[ $line =~ ^(\[Service\]|[A-Z][A-Za-z]*=.*)$ ]]; then
            body+=${body:+$'\n'}$line
            continue
        fi
        flush
        if [[ $line =~ systemctl\ edit\ ([^-][^\ \`\"]*) ]]; then
            unit=${BASH_REMATCH[1]%.service}
            unit=${unit%[.,:;)]}
        fi
    done
    flush
}

# unit_file UNIT: sets ufile to the unit file for dgrelay or
# dgrelay@INSTANCE, and instance (empty for the single unit); status 1 for
# another unit.
unit_file() {
    case $1 in
    dgrelay | dgrelay.service) instance="" ufile=$single ;;
    dgrelay@?*) instance=${1#dgrelay@} ufile=$template; instance=${instance%.service} ;;
    *) return 1 ;;
    esac
}

# --- 1. a localport below 1024 -------------------------------------------

echo "== a localport below 1024"
source_name="README.md, Keeping it serving"
default_unit=dgrelay
dropins readme < <(readme_section "Keeping it serving")
source_name="README.md, Several relays on one host"
default_unit=dgrelay@dns
dropins readme < <(readme_section "Several relays on one host")
source_name="packaging/dgrelay.service"
default_unit=dgrelay
dropins comment < <(grep '^#' "$single")
source_name="packaging/dgrelay@.service"
default_unit=dgrelay@dns
dropins comment < <(grep '^#' "$template")
source_name="docs/dgrelay.1"
default_unit=""
dropins roff < <(manpage_examples)

# Every unit has its drop-in in the README and in its own comments.
for need in "README.md, Keeping it serving:dgrelay.service" \
    "README.md, Several relays on one host:dgrelay@.service" \
    "packaging/dgrelay.service:dgrelay.service" \
    "packaging/dgrelay@.service:dgrelay@.service"; do
    found=no
    for ((n = 1; n <= dropin_count; n++)); do
        unit_file "$(cat "$work/dropins/$n.for")" || continue
        [ "$(cat "$work/dropins/$n.from")" = "${need%:*}" ] &&
            [ "$(basename "$ufile")" = "${need##*:}" ] && found=yes
    done
    [ $found = yes ] || fail "${need%:*} gives no drop-in with CAP_NET_BIND_SERVICE for ${need##*:}"
done

# The controls, once per unit: the emulation runs the program, and it
# cannot bind a low port without the right, nor with the capability in a
# user namespace of its own.
printf '[Service]\nPrivateUsers=yes\n' >"$work/private-users.conf"
for unit in dgrelay dgrelay@dns; do
    unit_file "$unit"
    file=$ufile
    name=$(basename "$file")
    expect_run "$name alone, default port 27254" 27254 relays "$file"
    expect_run "$name alone, port 53" 53 "bind() failed." "$file"
    for ((n = 1; n <= dropin_count; n++)); do
        if ! unit_file "$(cat "$work/dropins/$n.for")" || [ "$ufile" != "$file" ]; then
            continue
        fi
        expect_run "$name with the drop-in of $(cat "$work/dropins/$n.from") and PrivateUsers=yes, port 53" \
            53 "bind() failed." "$file" "$work/dropins/$n.conf" "$work/private-users.conf"
        break
    done
done

# The recipes themselves.
for ((n = 1; n <= dropin_count; n++)); do
    unit=$(cat "$work/dropins/$n.for")
    from=$(cat "$work/dropins/$n.from")
    if ! unit_file "$unit"; then
        fail "$from: a drop-in with CAP_NET_BIND_SERVICE for '$unit', which is neither dgrelay nor dgrelay@NAME"
        continue
    fi
    file=$ufile
    sed 's/^/   | /' "$work/dropins/$n.conf"
    expect_run "$unit with the drop-in of $from, port 53" 53 relays "$file" "$work/dropins/$n.conf"

    # The unit with that drop-in, as systemd reads them.
    if ! command -v systemd-analyze >/dev/null; then
        fail "no systemd-analyze here: the drop-in cannot be verified"
        continue
    fi
    for kind in broken good; do
        units=$work/verify-$n-$kind
        mkdir -p "$units/${unit%.service}.service.d"
        sed "s|^ExecStart=/usr/bin/dgrelay|ExecStart=$work/bin/dgrelay|" "$file" >"$units/$(basename "$file")"
        cp "$work/dropins/$n.conf" "$units/${unit%.service}.service.d/recipe.conf"
        [ $kind = good ] || printf 'PrivateUsers=perhaps\nNoSuchKey=yes\n' >>"$units/${unit%.service}.service.d/recipe.conf"
        systemd-analyze verify --man=no "$units/${unit%.service}.service" >"$units.txt" 2>&1
        if grep -q -e "$units" -e "${unit%.service}.service" "$units.txt"; then
            if [ $kind = good ]; then
                sed 's/^/   /' "$units.txt"
                fail "systemd-analyze verify has remarks on $unit with the drop-in of $from"
            else
                ok "systemd-analyze verify reports that drop-in of $from with two faults added"
            fi
        elif [ $kind = broken ]; then
            sed 's/^/   /' "$units.txt"
            fail "systemd-analyze verify does not report a broken drop-in here: it cannot check the drop-in of $from"
            break
        else
            ok "systemd-analyze verify: $unit with the drop-in of $from, no remarks"
        fi
    done
done

# --- 2. the order of the recipes -----------------------------------------

echo "== the order of the recipes"

# commands < TEXT: the shell commands of recipe TEXT, one simple command per
# line, without sudo, comments and the notes in parentheses after them.
commands() {
    local line part
    while IFS= read -r line; do
        line=$(sed -E 's/[[:space:]]+(#|\().*$//' <<<"$line")
        line=${line//&&/;}
        line=${line//||/;}
        line=${line//|/;}
        while IFS= read -r part; do
            part=$(sed -E 's/^[[:space:]]*(sudo[[:space:]]+)?//; s/[[:space:]]+$//' <<<"$part")
            [ -n "$part" ] && echo "$part"
        done < <(tr ';' '\n' <<<"$line")
    done
}

# normal PATH: PATH without a trailing slash and doubled slashes.
normal() {
    local p
    p=$(sed -E 's|/+|/|g; s|(.)/$|\1|' <<<"$1")
    echo "$p"
}

# workdir UNIT: the working directory of UNIT as systemd would set it;
# status 1 (with a message) where it is not the unit's state directory.
workdir() {
    local file wd state
    unit_file "$1" || { echo "no unit file for $1"; return 1; }
    file=$ufile
    wd=$(service_lines "$file" | sed -n 's/^WorkingDirectory=//p' | tail -n 1)
    state=$(service_lines "$file" | sed -n 's/^StateDirectory=//p' | tail -n 1)
    wd=${wd//%S//var/lib}
    wd=${wd//%i/$instance}
    state=${state%% *}
    state=${state//%i/$instance}
    if [ -z "$wd" ] || [ -z "$state" ] || [ "$(normal "$wd")" != "$(normal "/var/lib/$state")" ]; then
        echo "$(basename "$file"): working directory '$wd' is not its state directory /var/lib/$state"
        return 1
    fi
    normal "$wd"
}

# check_order NAME < TEXT: the order checks on recipe TEXT. Only files
# written to absolute paths count: the others are those of a shell loop in
# a directory of the user's.
check_order() {
    local name=$1 cmd words w i dest src dirs=() events=() mark=${#failures[@]}
    while IFS= read -r cmd; do
        read -ra words <<<"$cmd"
        case ${words[0]} in
        systemctl)
            local sub="" now=no units=()
            for w in "${words[@]:1}"; do
                case $w in
                --now) now=yes ;;
                -*) ;;
                *) if [ -z "$sub" ]; then sub=$w; else units+=("$w"); fi ;;
                esac
            done
            case $sub in
            start | restart | try-restart | reload-or-restart) ;;
            enable) [ $now = yes ] || continue ;;
            *) continue ;;
            esac
            for w in "${units[@]}"; do events+=("start ${w%.service}"); done
            ;;
        mkdir)
            for ((i = 1; i < ${#words[@]}; i++)); do
                case ${words[i]} in
                -m | --mode) i=$((i + 1)) ;;
                -*) ;;
                *) events+=("mkdir $(normal "${words[i]}")") ;;
                esac
            done
            ;;
        cp | install)
            local args=() directory=no
            for ((i = 1; i < ${#words[@]}; i++)); do
                case ${words[i]} in
                -m | -o | -g | --mode | --owner | --group) i=$((i + 1)) ;;
                -d | --directory) directory=yes ;;
                -*) ;;
                *) args+=("${words[i]}") ;;
                esac
            done
            if [ $directory = yes ]; then
                for w in "${args[@]}"; do events+=("mkdir $(normal "$w")"); done
                continue
            fi
            [ ${#args[@]} -ge 2 ] || continue
            dest=${args[-1]}
            src=${args[0]}
            [ "$(basename "$dest")" = Varnok.txt ] || dest=$dest/$(basename "$src")
            [ "$(basename "$dest")" = Varnok.txt ] && events+=("write $(normal "$(dirname "$dest")")")
            ;;
        tee)
            for w in "${words[@]:1}"; do
                [ "${w:0:1}" = - ] || [ "$(basename "$w")" != Varnok.txt ] ||
                    events+=("write $(normal "$(dirname "$w")")")
            done
            ;;
        esac
        # Redirections, whatever the command.
        for ((i = 0; i < ${#words[@]}; i++)); do
            dest=""
            case ${words[i]} in
            '>' | '>>') dest=${words[i + 1]:-} ;;
            '>'*) dest=${words[i]#>}; dest=${dest#>} ;;
            esac
            [ -n "$dest" ] && [ "$(basename "$dest")" = Varnok.txt ] &&
                events+=("write $(normal "$(dirname "$dest")")")
        done
    done < <(commands)

    local e unit wd dir count=0 written=() up=() startdirs=()
    for e in "${events[@]}"; do
        [ "${e%% *}" = start ] || continue
        if ! wd=$(workdir "${e#start }"); then
            fail "$name: $wd"
            continue
        fi
        [[ " ${startdirs[*]} " == *" $wd "* ]] || startdirs+=("$wd")
    done
    for e in "${events[@]}"; do
        case ${e%% *} in
        mkdir) dirs+=("${e#mkdir }") ;;
        start)
            unit=${e#start }
            count=$((count + 1))
            wd=$(workdir "$unit") || continue
            [[ " ${up[*]} " == *" $wd "* ]] && continue
            if [[ " ${written[*]} " != *" $wd "* ]]; then
                fail "$name: starts $unit before it writes $wd/Varnok.txt (it comes up with the built-in defaults)"
            fi
            up+=("$wd")
            ;;
        write)
            dir=${e#write }
            [ "${dir:0:1}" = / ] || continue
            if [[ " ${dirs[*]} " != *" $dir "* ]] && [[ " ${up[*]} " != *" $dir "* ]]; then
                fail "$name: writes $dir/Varnok.txt before anything makes $dir"
            fi
            if [[ " ${startdirs[*]} " != *" $dir "* ]]; then
                fail "$name: writes $dir/Varnok.txt, but starts no unit that works there (${startdirs[*]:-none})"
            fi
            written+=("$dir")
            ;;
        esac
    done
    if [ $count -eq 0 ]; then
        fail "$name: no recipe found (no systemctl enable --now, start or restart)"
    elif [ ${#failures[@]} -eq "$mark" ]; then
        ok "$name: every unit finds its Varnok.txt in its working directory (${startdirs[*]}) when it first starts"
    fi
}

check_order "README.md, Keeping it serving" < <(readme_section "Keeping it serving" | grep '^    ')
check_order "README.md, Several relays on one host" < <(readme_section "Several relays on one host" | grep '^    ')
check_order "packaging/dgrelay.service" < <(unit_header "$single" | sed -n 's/^#   //p')
check_order "packaging/dgrelay@.service" < <(unit_header "$template" | sed -n 's/^#   //p')
check_order "docs/dgrelay.1, EXAMPLES" < <(manpage_examples | awk '/^\.EX/ { inside = 1; next } /^\.EE/ { inside = 0 } inside')

echo
if [ ${#failures[@]} -gt 0 ]; then
    echo "${#failures[@]} check(s) failed:"
    printf '  %s\n' "${failures[@]}"
    exit 1
fi
echo "all service recipe checks passed"
exit 0

#!/usr/bin/env bash
# Builds the benchmark's load tools (bench/: dgload and soak) and the relay
# they drive (Release), and runs each tool for about a second against a
# relay of its own on 127.0.0.1, the way bench/run and bench/soak drive
# them: dgload's round trips through a relay to its echo server, dgload's
# one-way flood to its counting sinks, the same flood to a relay with
# --metrics whose endpoint the tool scrapes meanwhile, both again on ::1
# through a relay bound by --bind ::1 (where the system has ::1), and a
# short soak pass.
# Checks that
# each succeeds and measured what it was to measure; speed is the
# benchmark's business, not this stage's. A stage of test.sh (see
# tests/lib.sh for the convention).
#
# Usage: tests/bench-tools.sh BUILD_DIR
#   BUILD_DIR   the build tree: the relay in BUILD_DIR/relay, the tools in
#               BUILD_DIR/tool
# Installs what the builds need (Debian packages) when it is missing.
set -euo pipefail
# shellcheck source=tests/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

stage_tree bench-tools "$@"

require cmake make g++ -- cmake g++

toollimit=120      # seconds any one tool run may take
serverlife=180     # seconds dgload's echo and drain servers live at most
soakcount=20000    # datagrams of the soak pass, about a second's worth
soakgrowth=4096    # kB the relay may grow in that pass

say "building the relay (Release) and the load tools in $builddir"
build_tree "$repo" "$builddir/relay" -DCMAKE_BUILD_TYPE=Release -DDGRELAY_TESTS=OFF ||
    stage_fail "the relay does not build"
build_tree "$repo/bench" "$builddir/tool" -DCMAKE_BUILD_TYPE=Release ||
    stage_fail "the load tools do not build"
relay=$builddir/relay/dgrelay
load=$builddir/tool/dgload
soak=$builddir/tool/soak

scratch dgrelay-benchtools
tmp=$scratched

mapfile -t port < <("$load" ports 13)
[ "${#port[@]}" -eq 13 ] || stage_fail "dgload ports gives ${#port[@]} ports, not 13"

# wait_bound6 PORT: waits until a UDP socket of IPv6 is bound to PORT, at
# most two seconds; returns 1 if none is.
wait_bound6() {
    local hex i
    hex=$(printf '%04X' "$1")
    for ((i = 0; i < 100; i++)); do
        if awk -v p=":$hex" 'NR > 1 && substr($2, length($2) - 4) == p { f = 1 }
                             END { exit !f }' /proc/net/udp6 2>/dev/null; then
            return 0
        fi
        sleep 0.02
    done
    return 1
}

# start_relay NAME NOREPLY LOCAL PRIMARY SECONDARY [ADDRESS [ARG...]]:
# starts a relay in a directory of its own (no spy file, timeoutms 1000),
# with destinations on 127.0.0.1, or with ADDRESS ::1 on ::1 and bound by
# --bind ::1, with the arguments ARG, and waits for its port; sets
# relay_pid.
start_relay() {
    local dir=$tmp/$1 address=${6:-127.0.0.1} bind=()
    [ "$address" = 127.0.0.1 ] || bind=(--bind "$address")
    mkdir -p "$dir"
    printf '%s\n' "$2" 0 0 0 1000 "$3" "$address" "$4" "$address" "$5" >"$dir/Varnok.txt"
    (cd "$dir" && exec "$relay" "${bind[@]}" "${@:7}") >"$dir/out.txt" 2>&1 &
    relay_pid=$!
    started "$relay_pid"
    if [ "$address" = 127.0.0.1 ]; then wait_bound "$3"; else wait_bound6 "$3"; fi ||
        stage_fail "the relay $1 did not bind port $3: $(cat "$dir/out.txt")"
}

# start_server NAME MODE PORT: dgload's echo or drain server on PORT (of
# 127.0.0.1, or [::1]:PORT).
start_server() {
    "$load" "$2" "$3" "$serverlife" >"$tmp/$1.txt" 2>&1 &
    started "$!"
    case $3 in
        \[*) wait_bound6 "${3##*:}" ;;
        *) wait_bound "$3" ;;
    esac || stage_fail "dgload $2 did not bind $3: $(cat "$tmp/$1.txt")"
}

# field NAME LINE: the value of NAME=VALUE in a line of dgload's results.
field() {
    printf '%s\n' "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"
}

echo "== dgload ping: round trips through a relay to dgload's echo server"
start_server echo echo "${port[1]}"
start_server drain drain "${port[2]}"
start_relay ping 0 "${port[0]}" "${port[1]}" "${port[2]}"
if timeout "$toollimit" "$load" ping 500 1 50 64,1024 "relay=${port[0]}" >"$tmp/ping.txt"; then
    cat "$tmp/ping.txt"
    for size in 64 1024; do
        line=$(grep "^ping label=relay size=$size " "$tmp/ping.txt" || true)
        [ "$(field n "$line")" -gt 0 ] 2>/dev/null ||
            fail "dgload ping measured no round trip of $size bytes"
    done
else
    fail "dgload ping failed (status $?)"
fi

echo "== dgload flood: one second to the relay's primary and secondary, dgload's sinks"
start_relay flood 1 "${port[3]}" "${port[4]}" "${port[5]}"
if timeout "$toollimit" "$load" flood 1 1 0 64 "relay=${port[3]}:${port[4]}+${port[5]}" \
        >"$tmp/flood.txt"; then
    cat "$tmp/flood.txt"
    for dest in 1 2; do
        line=$(grep "^flood label=relay mode=[a-z]* dest=$dest " "$tmp/flood.txt" | head -n 1 || true)
        [ "$(field received "$line")" -gt 0 ] 2>/dev/null ||
            fail "dgload flood counted nothing at sink $dest"
        [ "$(field duplicates "$line")" = 0 ] ||
            fail "dgload flood counted duplicates at sink $dest"
    done
else
    fail "dgload flood failed (status $?)"
fi

echo "== dgload flood with a scraper: the relay's metrics endpoint scraped ten times a second"
start_relay scraped 1 "${port[11]}" "${port[4]}" "${port[5]}" 127.0.0.1 --metrics "127.0.0.1:${port[12]}"
if timeout "$toollimit" "$load" flood 1 1 0 64 "relay=${port[11]}:${port[4]}+${port[5]}%${port[12]}" \
        >"$tmp/scraped.txt"; then
    cat "$tmp/scraped.txt"
    line=$(grep "^flood label=relay mode=[a-z]* dest=1 " "$tmp/scraped.txt" | head -n 1 || true)
    [ "$(field received "$line")" -gt 0 ] 2>/dev/null ||
        fail "dgload flood with a scraper counted nothing at sink 1"
    [ "$(field scrapes "$line")" -gt 0 ] 2>/dev/null ||
        fail "dgload's scraper had no scrape answered"
    [ "$(field scrapefailures "$line")" = 0 ] ||
        fail "dgload's scraper had $(field scrapefailures "$line") scrapes fail"
else
    fail "dgload flood with a scraper failed (status $?)"
fi

echo "== dgload on IPv6: round trips and a flood through a relay bound to ::1"
# The same runs on ::1: the echo server, the drain, the sinks and the
# client sockets of IPv6, the relay bound by --bind ::1 with ::1 as its
# destinations. What the sinks on ::1 count came over IPv6.
if awk '$1 == "00000000000000000000000000000001" { f = 1 } END { exit !f }' \
        /proc/net/if_inet6 2>/dev/null; then
    start_server echo6 echo "[::1]:${port[1]}"
    start_server drain6 drain "[::1]:${port[2]}"
    start_relay ping6 0 "${port[9]}" "${port[1]}" "${port[2]}" ::1
    if timeout "$toollimit" "$load" ping 500 1 50 64,1024 "relay6=[::1]:${port[9]}" \
            >"$tmp/ping6.txt"; then
        cat "$tmp/ping6.txt"
        for size in 64 1024; do
            line=$(grep "^ping label=relay6 size=$size " "$tmp/ping6.txt" || true)
            [ "$(field n "$line")" -gt 0 ] 2>/dev/null ||
                fail "dgload ping on ::1 measured no round trip of $size bytes"
        done
    else
        fail "dgload ping on ::1 failed (status $?)"
    fi
    start_relay flood6 1 "${port[10]}" "${port[4]}" "${port[5]}" ::1
    if timeout "$toollimit" "$load" flood 1 1 0 64 \
            "relay6=[::1]:${port[10]}:[::1]:${port[4]}+[::1]:${port[5]}" >"$tmp/flood6.txt"; then
        cat "$tmp/flood6.txt"
        for dest in 1 2; do
            line=$(grep "^flood label=relay6 mode=[a-z]* dest=$dest " "$tmp/flood6.txt" |
                head -n 1 || true)
            [ "$(field received "$line")" -gt 0 ] 2>/dev/null ||
                fail "dgload flood on ::1 counted nothing at sink $dest"
            [ "$(field duplicates "$line")" = 0 ] ||
                fail "dgload flood on ::1 counted duplicates at sink $dest"
        done
    else
        fail "dgload flood on ::1 failed (status $?)"
    fi
else
    say "the system has no ::1: the tools' IPv6 path is not run"
fi

echo "== soak: a pass of $soakcount datagrams"
# The tool is the client, the primary and the secondary; its status says
# whether the pass lost, corrupted or duplicated anything. In a pass this
# short the relay's growth is its start (pages touched for the first time),
# not the steady growth the soak run bounds: the memory is given room.
start_relay soak 0 "${port[6]}" "${port[7]}" "${port[8]}"
if timeout "$toollimit" "$soak" "timeoutms 1000" "$soakcount" "${port[6]}" "${port[7]}" \
        "${port[8]}" "$relay_pid" "limit=$((toollimit - 10))" "tolerance=$soakgrowth" \
        >"$tmp/soak.md"; then
    grep -i 'result' "$tmp/soak.md" || true
else
    status=$?
    cat "$tmp/soak.md"
    fail "the soak pass failed (status $status)"
fi
stage_end

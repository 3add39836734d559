#!/usr/bin/env bash
# Builds the benchmark's load tools (bench/: dgload and soak) and the relay
# they drive (Release), and runs each tool for about a second against a
# relay of its own on 127.0.0.1, the way bench/run and bench/soak drive
# them: dgload's round trips through a relay to its echo server, dgload's
# one-way flood to its counting sinks, and a short soak pass. Checks that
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

mapfile -t port < <("$load" ports 9)
[ "${#port[@]}" -eq 9 ] || stage_fail "dgload ports gives ${#port[@]} ports, not 9"

# start_relay NAME NOREPLY LOCAL PRIMARY SECONDARY: starts a relay in a
# directory of its own (no spy file, timeoutms 1000) and waits for its
# port; sets relay_pid.
start_relay() {
    local dir=$tmp/$1
    mkdir -p "$dir"
    printf '%s\n' "$2" 0 0 0 1000 "$3" 127.0.0.1 "$4" 127.0.0.1 "$5" >"$dir/Varnok.txt"
    (cd "$dir" && exec "$relay") >"$dir/out.txt" 2>&1 &
    relay_pid=$!
    started "$relay_pid"
    wait_bound "$3" || stage_fail "the relay $1 did not bind port $3: $(cat "$dir/out.txt")"
}

# start_server NAME MODE PORT: dgload's echo or drain server on PORT.
start_server() {
    "$load" "$2" "$3" "$serverlife" >"$tmp/$1.txt" 2>&1 &
    started "$!"
    wait_bound "$3" || stage_fail "dgload $2 did not bind port $3: $(cat "$tmp/$1.txt")"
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

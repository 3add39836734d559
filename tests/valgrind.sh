#!/usr/bin/env bash
# Runs the unit tests, the end-to-end suite and a few relay runs of its own
# (spy file open while the relay ends on a failure) under valgrind memcheck.
# Fails on any memory error, any leak, and any file descriptor that the
# program opened and still holds at its exit (sockets, settings file, spy
# file); descriptors it inherited are not its own. The relay must have left
# the summary of at least one run of the end-to-end suite and of its own
# runs, and the check of the logs must first find the faults of a small
# program that has each of them. A stage of test.sh (see tests/lib.sh for
# the convention).
#
# Usage: tests/valgrind.sh BUILD_DIR
#   BUILD_DIR   the build tree, configured and built without sanitizers
#               (valgrind cannot run a sanitizer build)
#
# The end-to-end suite runs with DGRELAY_UNDER=valgrind: the cases whose
# relay does not end by itself skip there, since a relay killed with
# SIGKILL leaves no valgrind summary to check.
# Installs valgrind and the build's needs (Debian packages) when missing.
set -euo pipefail
# shellcheck source=tests/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

[ $# -eq 1 ] || stage_usage "$0 BUILD_DIR"
build=$(stage_dir "$1")
stage_begin "valgrind $(basename "$build")"

require cmake make g++ libgtest-dev python3 valgrind -- valgrind

if grep -q '^DGRELAY_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    stage_fail "$build is a sanitizer build; valgrind needs a plain one"
fi
say "build in $build"
build_tree "$repo" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo || stage_fail "the build failed"

scratch dgrelay-valgrind
logs=$scratched
# Some tests run the program as another user (nobody), whose valgrind must
# be able to write its log here too.
chmod 1777 "$logs"
# The exit code 97 makes a memory error also fail the test that expects the
# program's own exit status 1.
memcheck=(valgrind --error-exitcode=97 --leak-check=full --track-fds=yes)

# checklog LOG: prints each fault that the valgrind log LOG reports, a line
# each: memory errors, memory lost (definitely, indirectly or possibly),
# and descriptors open at exit that the program opened itself (valgrind
# prints a creation stack under those, "<inherited from parent>" under the
# others). Returns 1 when it found any.
checklog() {
    local found=0 leaked
    if ! grep -q 'ERROR SUMMARY: 0 errors' "$1"; then
        echo "memory errors: $(grep -m 1 'ERROR SUMMARY:' "$1" | sed 's/^==[0-9]*== //')"
        found=1
    fi
    leaked=$(grep -E '(definitely|indirectly|possibly) lost: [0-9,]*[1-9]' "$1" |
        sed 's/^==[0-9]*== *//')
    if [ -n "$leaked" ]; then
        printf 'memory lost: %s\n' "$leaked"
        found=1
    fi
    leaked=$(awk '
        / Open (file descriptor|[A-Z0-9_]+ socket) [0-9]+/ { open = $0; next }
        open != "" { if ($0 !~ /<inherited from parent>/) print open; open = "" }
    ' "$1")
    if [ -n "$leaked" ]; then
        printf 'descriptor left open: %s\n' "$leaked"
        found=1
    fi
    return "$found"
}

echo "== the check of the logs, on a program with planted faults"
# A write past the end of a block, a block lost and a descriptor left
# open: checklog must report each, or the stage could pass on logs whose
# faults it does not see.
planted=$logs/planted
mkdir "$planted"
cat >"$planted/planted.cpp" <<'EOF'
#include <cstdlib>
#include <fcntl.h>

static char *volatile kept;

int main(void)
{
    kept = static_cast<char *>(malloc(16));
    kept[16] = 1;
    kept = nullptr;
    return open("/dev/null", O_RDONLY) < 0;
}
EOF
g++ -O0 -g -o "$planted/planted" "$planted/planted.cpp" ||
    stage_fail "the planted program does not build"
"${memcheck[@]}" --log-file="$planted/planted.log" "$planted/planted" &&
    fail "valgrind gives no error status for the planted faults"
found=$(checklog "$planted/planted.log") &&
    fail "the check of the logs finds no fault in the planted program's"
printf '%s\n' "$found"
for kind in "memory errors" "memory lost" "descriptor left open"; do
    grep -q "^$kind: " <<<"$found" || fail "the check of the logs misses the planted fault: $kind"
done

echo "== unit tests under valgrind"
run_gtest "$build/tests" "unit tests under valgrind" \
    "${memcheck[@]}" --log-file="$logs/unit.%p.log" "$build/tests/unittests"

# Half as many cases at a time as there are cores: valgrind keeps a core
# busy while the program starts, and a slow start leaves the local port that
# the case chose free for longer, for another program to take.
e2esuite=$build/tests/e2e
e2e_against "$build/e2e-valgrind" valgrind 600 "$(((jobs + 1) / 2))" \
    "${memcheck[@]}" "--log-file=$logs/e2e.%p.log" "$build/dgrelay"

echo "== relay runs under valgrind that end with the spy file open"
# Each run: settings, a few datagrams both ways, then the failure that ends
# the relay; the program must exit with status 1 by itself.
# Status 77: a run was skipped.
runs=0
python3 - "$logs" "${memcheck[@]}" "--log-file=$logs/runs.%p.log" "$build/dgrelay" <<'EOF' || runs=$?
import ctypes, os, shutil, signal, socket, subprocess, sys, tempfile, time

logs, command = sys.argv[1], sys.argv[2:]
LIMIT = 60.0  # bounds every wait, valgrind's slow start included


def peer():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(LIMIT)
    return s


def freeport():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def portbound(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("0.0.0.0", port))
        return False
    except OSError:
        return True
    finally:
        s.close()


def run(name, values, ending):
    """Runs the relay with values over the defaults, plays client, primary
    and secondary, ends it with ending(client, primary, localport); returns
    a list of problems."""
    primary, secondary, client = peer(), peer(), peer()
    localport = freeport()
    settings = {"noreply": "0", "nosecondary": "0", "usespyfile": "1",
                "rawspyfile": "0", "timeoutms": "1000",
                "localport": str(localport), "primaryaddr": "127.0.0.1",
                "primaryport": str(primary.getsockname()[1]),
                "secondaryaddr": "127.0.0.1",
                "secondaryport": str(secondary.getsockname()[1])}
    settings.update(values)
    order = ["noreply", "nosecondary", "usespyfile", "rawspyfile",
             "timeoutms", "localport", "primaryaddr", "primaryport",
             "secondaryaddr", "secondaryport"]
    work = tempfile.mkdtemp(prefix="dgrelay-valgrind-")
    problems = []
    with open(os.path.join(work, "Varnok.txt"), "w") as f:
        f.write("".join(settings[k] + "\n" for k in order))
    console = open(os.path.join(work, "console.txt"), "wb")
    proc = subprocess.Popen(command, cwd=work, stdin=subprocess.DEVNULL,
                            stdout=console, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + LIMIT
        while not portbound(localport) and proc.poll() is None:
            if time.monotonic() > deadline:
                raise RuntimeError("the relay did not bind its port")
            time.sleep(0.05)
        relayed = ending(client, primary, localport, settings)
        try:
            code = proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            raise RuntimeError("the relay did not end by itself")
        if code != 1:
            problems.append("exit status %d, not 1" % code)
        spies = [n for n in os.listdir(work)
                 if n.startswith("spy_") and n.endswith(".txt")]
        if settings["usespyfile"] == "1" and len(spies) != 1:
            problems.append("spy files: %r" % spies)
        if spies and relayed:
            with open(os.path.join(work, spies[0]), "rb") as f:
                data = f.read()
            if settings["rawspyfile"] == "0":
                want = b"".join(b"%02x " % b for b in relayed)
            else:
                want = relayed.replace(b"\n", b"\r\n")
            if data != want:
                problems.append("spy file holds %d bytes, not %d"
                                % (len(data), len(want)))
    except (RuntimeError, OSError) as e:
        problems.append(str(e))
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
        console.close()
        with open(os.path.join(work, "console.txt"), "rb") as f:
            text = f.read().decode(errors="replace")
        if not text.endswith("Error while communicating with the client.\n"):
            problems.append("console: %r" % text)
        for s in (primary, secondary, client):
            s.close()
        shutil.rmtree(work, ignore_errors=True)
    return problems


def exchange(client, primary, localport, settings, count=3):
    """Sends count requests and answers; returns every byte the relay
    received, in order (what its spy file must hold)."""
    seen = b""
    for i in range(count):
        request = bytes((i * 7 + j) % 256 for j in range(40 + i)) + b"\n"
        client.sendto(request, ("127.0.0.1", localport))
        got, source = primary.recvfrom(4096)
        if got != request:
            raise RuntimeError("the primary got other bytes")
        seen += request
        if settings["noreply"] == "0":
            answer = b"answer %d\n" % i
            primary.sendto(answer, source)
            if client.recvfrom(4096)[0] != answer:
                raise RuntimeError("the client got other bytes")
            seen += answer
    return seen, source


def primarycloses(client, primary, localport, settings):
    # The primary goes away after the exchanges: the relay passes the next
    # datagram on, and meets the refusal when it reads the replies.
    seen, _ = exchange(client, primary, localport, settings)
    primary.close()
    client.sendto(b"last\n", ("127.0.0.1", localport))
    return seen + b"last\n"


def sendsblocked(client, primary, localport, settings):
    # A run that reads no replies: a firewall rule drops on the way out
    # whatever goes to the primary, so that the relay's next send fails.
    seen, _ = exchange(client, primary, localport, settings)
    rule = ("add table ip dgrelayvg; "
            "add chain ip dgrelayvg out { type filter hook output priority 0; }; "
            "add rule ip dgrelayvg out udp dport %s drop" % settings["primaryport"])
    subprocess.run(["nft", rule], check=True)
    client.sendto(b"last\n", ("127.0.0.1", localport))
    return seen + b"last\n"


def primarygone(client, primary, localport, settings):
    # Nothing listens at the primary: its refusal ends the relay on the
    # next receive or send. Sends until the relay has ended.
    for i in range(10):
        client.sendto(b"to nobody %d" % i, ("127.0.0.1", localport))
        time.sleep(1)
        if not portbound(localport):
            break
    return b""


def privatenetwork():
    """Moves this process, and so the runs and their peers, into a network
    namespace of its own with its loopback up, where a firewall rule of a
    run touches nothing else; true if it could (root, nft and ip there)."""
    if shutil.which("nft") is None or shutil.which("ip") is None:
        return False
    clonenewnet = 0x40000000
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(clonenewnet) != 0:
        return False
    return subprocess.run(["ip", "link", "set", "lo", "up"]).returncode == 0


# A run that reads no replies ends only when its sends fail: a firewall
# rule makes them fail, in a namespace of the runs' own.
private = privatenetwork()
runs = [
    ("hex spy, the primary goes away", {}, primarycloses),
    ("raw spy, the primary goes away, no wait",
     {"rawspyfile": "1", "timeoutms": "0"}, primarycloses),
    ("raw spy, no reply, no secondary, wait without limit, sends blocked",
     {"rawspyfile": "1", "noreply": "1", "nosecondary": "1",
      "timeoutms": "-1"}, sendsblocked),
    ("hex spy, nothing at the primary",
     {"primaryport": str(freeport())}, primarygone),
]
failed = skipped = 0
for name, values, ending in runs:
    if ending is sendsblocked and not private:
        print("%s: skipped, it needs a network namespace of its own "
              "(root, and the Debian packages nftables and iproute2)" % name)
        skipped += 1
        continue
    problems = run(name, values, ending)
    print("%s: %s" % (name, "; ".join(problems) if problems else "ok"))
    failed += bool(problems)
sys.exit(1 if failed else 77 if skipped else 0)
EOF
case $runs in
    0) ;;
    77) skipped "a relay run under valgrind that needs a network namespace of its own" ;;
    *) fail "relay runs under valgrind (status $runs)" ;;
esac

echo "== valgrind logs"
# A log without its summary belongs to a run that was killed (a case that
# kills its relay); it is counted, not checked. Every other log must show
# no fault (checklog). The runs are counted by where they come from (the
# log's name): the unit tests' log alone must not make the check pass.
# The faults of every log are shown, the whole of the first few logs.
declare -A checked=([unit]=0 [e2e]=0 [runs]=0)
killed=0
faulty=()
for log in "$logs"/*.log; do
    [ -e "$log" ] || continue
    if ! grep -q 'ERROR SUMMARY:' "$log"; then
        killed=$((killed + 1))
        continue
    fi
    from=$(basename "$log")
    from=${from%%.*}
    checked[$from]=$((${checked[$from]:-0} + 1))
    if ! found=$(checklog "$log"); then
        echo "faults in $(basename "$log"):"
        printf '%s\n' "$found"
        [ "${#faulty[@]}" -ge 3 ] || cat "$log"
        faulty+=("$(basename "$log")")
    fi
done
if [ "${#faulty[@]}" -gt 0 ]; then
    fail "valgrind finds faults in ${#faulty[@]} logs: ${faulty[*]:0:3}"
fi
echo "== checked: ${checked[unit]} unit test runs, ${checked[e2e]} relay runs of the" \
    "end-to-end suite, ${checked[runs]} relay runs of this stage; $killed killed before their end"
[ "${checked[unit]}" -gt 0 ] || fail "the unit tests under valgrind left no summary"
[ "${checked[e2e]}" -gt 0 ] ||
    fail "no relay run of the end-to-end suite under valgrind left its summary"
[ "${checked[runs]}" -gt 0 ] || fail "no relay run of this stage under valgrind left its summary"
stage_end

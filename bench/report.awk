# The benchmark's report program (bench/run): reads the "key value" lines
# of a run's results, prints the Markdown report with the targets held or
# missed, and writes the chart's data files (data.config, data.peers,
# data.reply, data.burst, data.rtt, data.idle, data.gso, data.clients) for
# bench/chart.gp.
# Variables (awk -v): cpu, kernel, nproc, date, took (seconds the run
# took), waitms (the positive timeoutms), relayrev, baserev and
# hasbaseline (the relays measured), compiler, nginxv, socatv, sockperfv,
# nftv (the peers' versions), pingn, spsec, sprounds, floods, idles,
# v6floods, burstn, burstr, bursts, burstrounds, gsosegments, slowus, largest,
# largecount, clientcounts, clientruns, reuseruns, reuseclients,
# reusegroups, echothreads (what was measured), tick (clock ticks per
# second) and data (the path the data files are named after).
function has(k) { return (k in v) && v[k] != "" }
function num(k) { return has(k) ? v[k] + 0 : 0 }
function f1(x) { return sprintf("%.1f", x) }
function comma(x,   s, sign, tail) {
    s = sprintf("%.0f", x); sign = ""; tail = ""
    if (substr(s, 1, 1) == "-") { sign = "-"; s = substr(s, 2) }
    while (length(s) > 3) { tail = "," substr(s, length(s) - 2) tail; s = substr(s, 1, length(s) - 3) }
    return sign s tail
}
function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "n/a" }
function mark(ok) { return ok ? "held" : "**missed**" }
function target(text, measured, ok, known) {
    if (!known) { targets = targets "| " text " | " measured " | not measured |\n"; unmeasured++; return }
    targets = targets "| " text " | " measured " | " mark(ok) " |\n"
    count++
    if (!ok) missed++
}
# Rate per destination of a flood: the lower of the primary's and the
# secondary's; -1 when not measured.
function perdest(label, mode, size,   k1, k2, r) {
    k1 = "flood." label "." mode ".1." size ".rate"
    k2 = "flood." label "." mode ".2." size ".rate"
    if (!has(k1)) return -1
    r = num(k1)
    if (has(k2) && num(k2) < r) r = num(k2)
    return r
}
function lossof(label, mode, size,   k1, k2, l) {
    k1 = "flood." label "." mode ".1." size ".loss"
    k2 = "flood." label "." mode ".2." size ".loss"
    if (!has(k1)) return -1
    l = num(k1)
    if (has(k2) && num(k2) > l) l = num(k2)
    return l
}
function cellrate(r) { return r < 0 ? "-" : comma(r) }
# A figure of the many-clients runs: clients.LABEL.COUNT.WHAT, -1 when not
# measured.
function cl(label, count, what,   k) {
    k = "clients." label "." count "." what
    return has(k) ? num(k) : -1
}
# Added round trip of a path with count clients over the direct path's
# (quantile q, p50 or p99), or "".
function cladded(label, count, q) {
    if (cl(label, count, q) < 0 || cl("direct", count, q) < 0) return ""
    return cl(label, count, q) - cl("direct", count, q)
}
function cellloss(l) { return l < 0 ? "-" : sprintf("%.2f %%", l) }
function describe(c,   s) {
    s = substr(c, 1, 1) == "R" ? "replies on" : "one way"
    s = s (substr(c, 2, 1) == "S" ? ", secondary on" : ", no secondary")
    if (substr(c, 3, 1) == "h") s = s ", capture hex"
    if (substr(c, 3, 1) == "r") s = s ", capture raw"
    if (c == "RSn") s = s " (the default)"
    return s
}
# Added round trip of a path over the direct path (sockperf), or "".
function added(p, size, q) {
    if (!has("sp." p "." size "." q) || !has("sp.direct." size "." q)) return ""
    return num("sp." p "." size "." q) - num("sp.direct." size "." q)
}
# The client floods of every configuration, timeoutms 0 and W at each flood
# size: their rates per destination (what "rate"), which also go to the
# chart's data, or their losses (what "loss").
function configtable(what,   i, c, t, j, l, line, head, rule) {
    head = "| configuration"; rule = "|---"
    for (t = 0; t <= 1; t++)
        for (j = 1; j <= nfs; j++) { head = head " | timeoutms " (t ? W : 0) ", " fs[j] " B"; rule = rule "|---" }
    print head " |"
    print rule "|"
    for (i = 1; i <= 8; i++) {
        c = cfg[i]; line = "| " describe(c)
        for (t = 0; t <= 1; t++)
            for (j = 1; j <= nfs; j++) {
                l = c "-" (t ? "w" : "0")
                line = line " | " (what == "rate" ? cellrate(perdest(l, "max", fs[j])) : cellloss(lossof(l, "max", fs[j])))
            }
        print line " |"
        if (what == "rate")
            printf "\"%s\" %s %s\n", describe(c), perdest(c "-0", "max", 64) / 1000, perdest(c "-w", "max", 64) / 1000 > (data ".config")
    }
}
# A row of the part on IPv6: the figures of measure what (a flood rate
# per destination, "flood", or a round trip, "rtt") at size bytes of path a
# (named la) and path b (lb), and their speed ratio, b's over a's (rates
# b / a, round trips a / b, of the medians). Unless goal is 0, the row says
# whether b holds at least goal x a's speed, and keeps its target, under
# text, in the list six* for the targets part.
function sixrow(name, what, size, a, b, la, lb, goal, text,   x, y, xs, ys, r, ok, known, cell, m) {
    if (what == "rtt") {
        x = has("ping." a "." size ".median") ? num("ping." a "." size ".median") : -1
        y = has("ping." b "." size ".median") ? num("ping." b "." size ".median") : -1
        xs = x < 0 ? "-" : f1(x) " (" f1(num("ping." a "." size ".p99")) ")"
        ys = y < 0 ? "-" : f1(y) " (" f1(num("ping." b "." size ".p99")) ")"
        known = x > 0 && y > 0
        r = known ? ratio(x, y) : "n/a"; ok = known && x >= goal * y
        m = r " x (" la " " f1(x) " us / " lb " " f1(y) " us)"
        what = "round trip " size " B, median (p99), us"
    } else {
        x = perdest(a, "max", size); y = perdest(b, "max", size)
        xs = x < 0 ? "-" : cellrate(x) " (" cellloss(lossof(a, "max", size)) " lost)"
        ys = y < 0 ? "-" : cellrate(y) " (" cellloss(lossof(b, "max", size)) " lost)"
        known = x > 0 && y >= 0
        r = known ? ratio(y, x) : "n/a"; ok = known && y >= goal * x
        m = r " x (" lb " " cellrate(y) " / " la " " cellrate(x) ")"
        what = "flood " size " B, per destination, per s"
    }
    cell = goal == 0 ? "-" : (known ? mark(ok) : "not measured")
    print "| " name " | " what " | " xs " | " ys " | " r " | " cell " |"
    if (goal == 0) return
    nsix++
    sixtext[nsix] = text; sixmeasured[nsix] = m; sixok[nsix] = ok; sixknown[nsix] = known
}
{ k = $1; sub(/^[^ ]+ /, ""); v[k] = $0 }
END {
    W = waitms
    split("RSn OSn RNn ONn RSh RSr OSh OSr", cfg, " ")
    nfs = split("64 1024 8192", fs, " ")
    split("64 1024", rs, " ")
    split("64 2048", ps, " ")
    nclc = split(clientcounts, clc, ",")
    nrg = split(reusegroups, rg, " ")

    print "# Benchmark: dgrelay, its peers and the direct path"
    print ""
    print "Run " date " with `bench/run` on " nproc " cores (" cpu "), " kernel ","
    print "shared with other work, so figures move from run to run; every comparison"
    print "below is between figures of this one run, measured in interleaved rounds."
    print "The relay: " relayrev "; built " compiler "."
    if (hasbaseline)
        print "The baseline, an earlier relay measured beside it for the round trips, and on IPv4 in the part on IPv6 (set beside this relay again in the part \"Counters on, no endpoint\"): " baserev "."
    print "All traffic on 127.0.0.1 (and ::1 for the part on IPv6); one client, but for the part on many clients."
    print "The run took " took " s."
    print ""
    print "Peers, each measured in the same run:"
    print ""
    print "- socat (" socatv "): `socat -b 65536 UDP4-LISTEN:P,reuseaddr UDP4:127.0.0.1:Q`."
    print "- nginx's stream module (" nginxv "), one process (`daemon off; master_process off;`)"
    print "  with `listen 127.0.0.1:P udp; proxy_pass 127.0.0.1:Q; proxy_responses 1;` (for the"
    print "  flood of replies without `proxy_responses`, which would drop all replies but the first; for"
    print "  many clients with a session per client, `proxy_timeout 10m;` and `rcvbuf=4194304`)."
    if (has("skip.nat"))
        print "- the kernel's NAT: **skipped** (" v["skip.nat"] ")."
    else
        print "- the kernel's NAT (" nftv "): `ip daddr 127.0.0.1 udp dport P dnat to 127.0.0.1:Q` in a nat chain on the output hook; no program relays."
    print "- round trips also with sockperf (" sockperfv "): `sockperf server` as the primary, `sockperf ping-pong --full-rtt --dontwarmup -m SIZE -t " spsec "`."
    print ""
    print "dgrelay's configurations: replies on (`noreply` 0) or one way (`noreply` 1), secondary on or"
    print "not (`nosecondary`), capture off, hex or raw (`usespyfile`, `rawspyfile`; the pcap file is"
    print "written beside either), `timeoutms` 0 or " W "."
    print "The capture is measured with the default settings and one way with the secondary, at 64 and 1024 B,"
    print "each configuration in a flood of its own beside the same configuration without the capture (its"
    print "\"capture off\" in the targets), its files removed before the next: all of them together would be"
    print "more than the page cache keeps for the disk, and would measure the disk (" num("disk.mb_s") " MB/s here, dd with"
    print "fdatasync; the hex form writes about 4 kB of files for a 1 kB datagram)."

    # --- client floods
    print ""
    print "## Client flood: datagrams per second, per destination"
    print ""
    print "The client sends as fast as it can (one send per datagram) for " floods " per"
    print "path and size, interleaved. Rate: datagrams received per second of sending; with the"
    print "secondary on, the lower of the primary's and the secondary's. The primary does not answer."
    print "The direct path's sink shares the sender's core for the delivery (on loopback the kernel"
    print "delivers inside the sender's send), so the sender reaches a relay's port faster than it"
    print "reaches the sink itself."
    print ""
    configtable("rate")
    print ""
    print "Lost (sent but never received, the worse destination):"
    print ""
    configtable("loss")
    print ""
    print "The peers, and dgrelay beside them:"
    print ""
    head = "| path"; rule = "|---"
    for (j = 1; j <= nfs; j++) { head = head " | " fs[j] " B rate | " fs[j] " B lost"; rule = rule "|---|---" }
    print head " | rate / direct (" fs[1] ", " fs[2] ", " fs[3] " B) | rate / kernel NAT |"
    print rule "|---|---|"
    npl = split("direct nat nginx socat RSn-0 RSn-w OSn-0 RNn-0 ONn-0 RSh-0 RSr-0", pl, " ")
    pname["direct"] = "direct (client to server)"; pname["nat"] = "kernel NAT"
    pname["nginx"] = "nginx"; pname["socat"] = "socat"
    for (i = 1; i <= 8; i++)
        for (t = 0; t <= 1; t++)
            pname[cfg[i] "-" (t ? "w" : "0")] = "dgrelay, " describe(cfg[i]) ", timeoutms " (t ? W : 0)
    for (i = 1; i <= npl; i++) {
        p = pl[i]; line = "| " pname[p]
        if (perdest(p, "max", 64) < 0) continue
        for (j = 1; j <= nfs; j++)
            line = line " | " cellrate(perdest(p, "max", fs[j])) " | " cellloss(lossof(p, "max", fs[j]))
        if (p == "direct") line = line " | - | -"
        else {
            line = line " | "
            for (j = 1; j <= nfs; j++)
                line = line (j > 1 ? ", " : "") (perdest(p, "max", fs[j]) < 0 ? "-" : ratio(perdest(p, "max", fs[j]), perdest("direct", "max", fs[j])))
            line = line " | "
            for (j = 1; j <= nfs; j++)
                line = line (j > 1 ? ", " : "") (perdest(p, "max", fs[j]) < 0 || p == "nat" ? "-" : ratio(perdest(p, "max", fs[j]), perdest("nat", "max", fs[j])))
        }
        print line " |"
        if (i <= 6 || p == "ONn-0")
            printf "\"%s\" %s %s %s\n", pname[p], perdest(p, "max", 64) / 1000, perdest(p, "max", 1024) / 1000, perdest(p, "max", 8192) / 1000 > (data ".peers")
    }

    # --- the metrics endpoint, scraped during the floods
    print ""
    print "## Client flood with the metrics endpoint scraped ten times a second"
    print ""
    print "The default configuration started with `--metrics 127.0.0.1:PORT`, its endpoint scraped by a"
    print "thread of the load tool every 100 ms while the relay is flooded (GET /metrics, the answer read"
    print "whole: what a Prometheus server scraping every 100 ms asks of it), beside the same relay without"
    print "`--metrics`, in the same interleaved rounds of the client flood above. The scraper's own work is"
    print "the load tool's; the relay's is answering it. Scrapes: answered with 200 / failed (refused, cut"
    print "short, slower than 1 s or not 200), over all rounds and both destinations' count alike."
    print ""
    head = "| path"; rule = "|---"
    for (j = 1; j <= nfs; j++) { head = head " | " fs[j] " B"; rule = rule "|---" }
    print head " | rate / without `--metrics` (" fs[1] ", " fs[2] ", " fs[3] " B) | scrapes answered / failed |"
    print rule "|---|---|"
    for (t = 0; t <= 1; t++) {
        s0 = t ? "w" : "0"
        for (m = 0; m <= 1; m++) {
            p = (m ? "m" : "") "RSn-" s0
            if (perdest(p, "max", 64) < 0) continue
            line = "| dgrelay, the default configuration, timeoutms " (t ? W : 0) (m ? ", `--metrics`, scraped" : "")
            for (j = 1; j <= nfs; j++) line = line " | " cellrate(perdest(p, "max", fs[j]))
            line = line " | "
            if (!m) line = line "- | -"
            else {
                sa = 0; sf = 0
                for (j = 1; j <= nfs; j++) {
                    line = line (j > 1 ? ", " : "") ratio(perdest(p, "max", fs[j]), perdest("RSn-" s0, "max", fs[j]))
                    sa += num("flood." p ".max.1." fs[j] ".scrapes"); sf += num("flood." p ".max.1." fs[j] ".scrapefailures")
                }
                line = line " | " comma(sa) " / " comma(sf)
            }
            print line " |"
        }
    }

    # --- the sender with segmentation offload
    print ""
    print "## Client flood from a sender with segmentation offload"
    print ""
    print "The same flood, but the client hands the system " gsosegments " datagrams per send (`UDP_SEGMENT`),"
    print "which the system cuts into single datagrams before any receiver sees them: a sender far"
    print "faster than one send per datagram. " floods " per path and size, interleaved, each relay"
    print "started afresh. Sent: datagrams per second the client sent; rate and lost as above."
    print ""
    print "| path | 64 B sent | 64 B rate | 64 B lost | 1024 B sent | 1024 B rate | 1024 B lost | rate / direct (64, 1024 B) | rate / kernel NAT (64, 1024 B) |"
    print "|---|---|---|---|---|---|---|---|---|"
    ngl = split("direct nat g-RSn-0 g-RSn-w g-RNn-0 g-RNn-w", gl, " ")
    for (i = 1; i <= 8; i++)
        for (t = 0; t <= 1; t++)
            pname["g-" cfg[i] "-" (t ? "w" : "0")] = pname[cfg[i] "-" (t ? "w" : "0")]
    for (i = 1; i <= ngl; i++) {
        p = gl[i]
        if (perdest(p, "gso", 64) < 0) continue
        line = "| " pname[p]
        for (j = 1; j <= 2; j++)
            line = line " | " cellrate(num("flood." p ".gso.1." rs[j] ".sendrate")) " | " cellrate(perdest(p, "gso", rs[j])) " | " cellloss(lossof(p, "gso", rs[j]))
        if (p == "direct") line = line " | - | -"
        else line = line " | " ratio(perdest(p, "gso", 64), perdest("direct", "gso", 64)) ", " ratio(perdest(p, "gso", 1024), perdest("direct", "gso", 1024)) \
            " | " (p == "nat" ? "-" : ratio(perdest(p, "gso", 64), perdest("nat", "gso", 64)) ", " ratio(perdest(p, "gso", 1024), perdest("nat", "gso", 1024)))
        print line " |"
        printf "\"%s\" %s %s\n", pname[p], perdest(p, "gso", 64) / 1000, perdest(p, "gso", 1024) / 1000 > (data ".gso")
    }

    # --- replies
    print ""
    print "## Flood of replies: datagrams per second reaching the client"
    print ""
    print "One client datagram sets the relay's client address; then the primary sends to the relay"
    print "as fast as it can for " floods " per path and size, interleaved. Beside it, the"
    print "client-to-primary rate of the same configuration from the client flood, and the ratio."
    print ""
    print "| path | timeoutms | 64 B replies | 64 B client to primary | ratio | 1024 B replies | 1024 B client to primary | ratio |"
    print "|---|---|---|---|---|---|---|---|"
    split("RSn RNn RSh RSr", rc, " ")
    for (i = 1; i <= 4; i++)
        for (t = 0; t <= 1; t++) {
            l = rc[i] "-" (t ? "w" : "0"); line = "| dgrelay, " describe(rc[i]) " | " (t ? W : 0)
            for (j = 1; j <= 2; j++) {
                a = perdest(l, "reply", rs[j]); b = num("flood." l ".max.1." rs[j] ".rate")
                line = line " | " cellrate(a) " | " (a < 0 ? "-" : cellrate(b)) " | " (a < 0 ? "-" : ratio(a, b))
            }
            print line " |"
            printf "\"%s, %s\" %s %s\n", describe(rc[i]), (t ? W : 0), perdest(l, "reply", 64) / 1000, num("flood." l ".max.1.64.rate") / 1000 > (data ".reply")
        }
    split("direct nat nginx socat", rp, " ")
    for (i = 1; i <= 4; i++) {
        p = rp[i]; line = "| " pname[p] " | -"
        if (perdest(p, "reply", 64) < 0) continue
        for (j = 1; j <= 2; j++) {
            a = perdest(p, "reply", rs[j]); b = num("flood." p ".max.1." rs[j] ".rate")
            line = line " | " cellrate(a) " | " (a < 0 ? "-" : cellrate(b)) " | " (a < 0 ? "-" : ratio(a, b))
        }
        print line " |"
    }

    # --- burst
    print ""
    print "## Burst: " comma(burstn) " datagrams of " bursts " bytes at " comma(burstr) " a second"
    print ""
    print burstrounds " bursts per path, interleaved, the relay idle before each (as a syslog"
    print "client's burst through a relay whose primary does not answer). Lost: of all bursts, the worse destination."
    print ""
    print "| path | sent | received | lost |"
    print "|---|---|---|---|"
    split("direct nat nginx socat RSn-0 RSn-w OSn-0 OSn-w", bl, " ")
    for (i = 1; i <= 8; i++) {
        p = bl[i]; k = "flood." p ".burst.1." bursts
        if (!has(k ".sent")) continue
        rec = num(k ".received")
        if (has("flood." p ".burst.2." bursts ".received") && num("flood." p ".burst.2." bursts ".received") < rec)
            rec = num("flood." p ".burst.2." bursts ".received")
        print "| " pname[p] " | " comma(num(k ".sent")) " | " comma(rec) " | " sprintf("%.3f %%", lossof(p, "burst", bursts)) " |"
        printf "\"%s\" %s\n", pname[p], lossof(p, "burst", bursts) > (data ".burst")
    }

    # --- round trips
    split("direct nat poll wait bpoll bwait nginx socat", sl, " ")
    sname["direct"] = "direct (client to server)"; sname["nat"] = "kernel NAT"
    sname["poll"] = "dgrelay, timeoutms 0"; sname["wait"] = "dgrelay, timeoutms " W
    sname["bpoll"] = "baseline dgrelay, timeoutms 0"; sname["bwait"] = "baseline dgrelay, timeoutms " W
    sname["block"] = "dgrelay, timeoutms -1"
    sname["waitm"] = "dgrelay, timeoutms " W ", `--metrics`"; sname["blockm"] = "dgrelay, timeoutms -1, `--metrics`"
    sname["nginx"] = "nginx"; sname["socat"] = "socat"
    print ""
    print "## Round-trip time with sockperf, microseconds"
    print ""
    print "`sockperf ping-pong --full-rtt`, " sprounds " rounds of " spsec " s per path and size, interleaved;"
    print "percentiles over all valid round trips of the rounds. The relays run the default"
    print "configuration (replies on, secondary on). Added: the path's figure minus the direct path's."
    print ""
    print "| path | 64 B p50 | 64 B p99 | 64 B p99.9 | 2048 B p50 | 2048 B p99 | 2048 B p99.9 | added p50 (64 B, 2048 B) | added p99 (64 B, 2048 B) | round trips | dropped |"
    print "|---|---|---|---|---|---|---|---|---|---|---|"
    for (i = 1; i <= 8; i++) {
        p = sl[i]
        if (!has("sp." p ".64.n")) continue
        line = "| " sname[p]; n = 0; dr = 0
        for (j = 1; j <= 2; j++) {
            k = "sp." p "." ps[j]
            line = line " | " f1(num(k ".p50")) " | " f1(num(k ".p99")) " | " f1(num(k ".p999"))
            n += num(k ".n"); dr += num(k ".dropped")
        }
        if (p == "direct") line = line " | - | -"
        else line = line " | " f1(added(p, 64, "p50")) ", " f1(added(p, 2048, "p50")) " | " f1(added(p, 64, "p99")) ", " f1(added(p, 2048, "p99"))
        print line " | " n " | " dr " |"
        printf "\"%s\" %s %s\n", sname[p], num("sp." p ".64.p50"), num("sp." p ".2048.p50") > (data ".rtt")
    }
    print ""
    print "Added round trip over nginx's and socat's (p50, p99; 64 B, 2048 B):"
    print ""
    print "| path | / nginx's, p50 | / nginx's, p99 | / socat's, p50 | / socat's, p99 |"
    print "|---|---|---|---|---|"
    split("nat poll wait bpoll bwait", al, " ")
    for (i = 1; i <= 5; i++) {
        p = al[i]
        if (!has("sp." p ".64.n")) continue
        line = "| " sname[p]
        split("nginx socat", peer, " ")
        for (e = 1; e <= 2; e++)
            for (qq = 1; qq <= 2; qq++) {
                q = qq == 1 ? "p50" : "p99"
                line = line " | " ratio(added(p, 64, q), added(peer[e], 64, q)) ", " ratio(added(p, 2048, q), added(peer[e], 2048, q))
            }
        print line " |"
    }
    print ""
    print "## Round-trip time with the load tool, microseconds"
    print ""
    print "A second, independent measure: " pingn " round trips per path and size from the"
    print "benchmark's own load tool to its echo server, interleaved in rounds; the relays run"
    print "the default configuration."
    print ""
    print "| path | 64 B median | 64 B p99 | 64 B p99.9 | 2048 B median | 2048 B p99 | 2048 B p99.9 | added median (64 B, 2048 B) | lost |"
    print "|---|---|---|---|---|---|---|---|---|"
    split("direct nat poll wait block nginx socat", tl, " ")
    for (i = 1; i <= 7; i++) {
        p = tl[i]
        if (!has("ping." p ".64.median")) continue
        line = "| " sname[p]; lost = 0
        for (j = 1; j <= 2; j++) {
            k = "ping." p "." ps[j]
            line = line " | " f1(num(k ".median")) " | " f1(num(k ".p99")) " | " f1(num(k ".p999"))
            lost += num(k ".lost")
        }
        if (p == "direct") line = line " | -"
        else line = line " | " f1(num("ping." p ".64.median") - num("ping.direct.64.median")) ", " f1(num("ping." p ".2048.median") - num("ping.direct.2048.median"))
        print line " | " lost " |"
    }
    print ""
    print "## Round-trip time through a primary that works " slowus " us per answer, microseconds"
    print ""
    print "The load tool's echo server as the primary, busy for " slowus " us before each answer, as a"
    print "server that works on each request, and never asleep, so that each answer leaves " slowus " us after"
    print "its request came; the round trips as above, interleaved with them. A relay that went to sleep"
    print "while the primary works pays a wake-up when the answer comes."
    print ""
    print "| path | 64 B median | 64 B p99 | 2048 B median | 2048 B p99 | median over timeoutms 0's (64 B, 2048 B) | lost |"
    print "|---|---|---|---|---|---|---|"
    split("slowdirect slowpoll slowwait", wl, " ")
    sname["slowdirect"] = "direct (client to the slow primary)"
    sname["slowpoll"] = "dgrelay, timeoutms 0"; sname["slowwait"] = "dgrelay, timeoutms " W
    for (i = 1; i <= 3; i++) {
        p = wl[i]
        if (!has("ping." p ".64.median")) continue
        line = "| " sname[p]; lost = 0
        for (j = 1; j <= 2; j++) {
            k = "ping." p "." ps[j]
            line = line " | " f1(num(k ".median")) " | " f1(num(k ".p99"))
            lost += num(k ".lost")
        }
        if (p != "slowwait") line = line " | -"
        else line = line " | " f1(num("ping.slowwait.64.median") - num("ping.slowpoll.64.median")) ", " f1(num("ping.slowwait.2048.median") - num("ping.slowpoll.2048.median"))
        print line " | " lost " |"
    }

    # --- IPv6 beside IPv4
    print ""
    print "## IPv6 beside IPv4"
    print ""
    if (has("skip.ipv6")) {
        print "**Skipped** (" v["skip.ipv6"] ")."
    } else {
        print "The same relay on each family, measured in interleaved rounds of one run of the load tool: on"
        print "IPv6 started with `--bind ::1` and `::1` as both destinations (lines 7 and 9), its client, sinks"
        print "and echo server on ::1; on IPv4 without options and 127.0.0.1, as in the parts above, but relays"
        print "of their own. The client flood as above, but " v6floods " per path and size, per destination"
        print "(the lower of the two with the secondary); the round trips as in the load tool's part, " pingn
        print "per path and size, to the load tool's echo server (the relays with the secondary on, to a drain)."
        print "This part runs last, after the kernel NAT's table is deleted: that table has the system track"
        print "every IPv4 datagram (conntrack) and no IPv6 one."
        print "Speed, IPv6 / IPv4: for a flood IPv6's rate over IPv4's, for a round trip IPv4's median over"
        print "IPv6's, so that above 1 IPv6 is the faster; each relay's row has the target 0.95. The direct"
        print "rows (the client to the sinks or the echo server, no relay) show what the system's own two"
        print "stacks differ by, and have no target; so do the rows of what the relay adds to the round trip"
        print "over its family's direct path (a round trip through the relay crosses the stack twice as often"
        print "as the direct one, so a slower stack of one family shows in its relay's round trip twice)."
        print ""
        print "| path | measure | IPv4 | IPv6 | speed, IPv6 / IPv4 | at least 0.95 x |"
        print "|---|---|---|---|---|---|"
        for (j = 1; j <= 2; j++)
            sixrow("direct (client to server)", "flood", rs[j], "v4-direct", "v6-direct", "IPv4", "IPv6", 0, "")
        split("RSn ONn", sc, " ")
        for (i = 1; i <= 2; i++)
            for (t = 0; t <= 1; t++)
                for (j = 1; j <= 2; j++) {
                    l = sc[i] "-" (t ? "w" : "0")
                    sixrow("dgrelay, " describe(sc[i]) ", timeoutms " (t ? W : 0), "flood", rs[j], "v4-" l, "v6-" l, "IPv4", "IPv6", 0.95,
                           "IPv6 beside IPv4, " describe(sc[i]) ", timeoutms " (t ? W : 0) ", " rs[j] " B: flood rate per destination at least 0.95 x IPv4's")
                }
        for (j = 1; j <= 2; j++)
            sixrow("direct (client to server)", "rtt", ps[j], "v4-direct", "v6-direct", "IPv4", "IPv6", 0, "")
        for (t = 0; t <= 1; t++)
            for (j = 1; j <= 2; j++) {
                l = "RSn-" (t ? "w" : "0")
                sixrow("dgrelay, " describe("RSn") ", timeoutms " (t ? W : 0), "rtt", ps[j], "v4-" l, "v6-" l, "IPv4", "IPv6", 0.95,
                       "IPv6 beside IPv4, " describe("RSn") ", timeoutms " (t ? W : 0) ", " ps[j] " B: median round trip at most IPv4's / 0.95")
            }
        # What the relay adds over its family's direct path: a round trip
        # through it crosses the system's stack twice as often.
        for (t = 0; t <= 1; t++)
            for (j = 1; j <= 2; j++) {
                l = "RSn-" (t ? "w" : "0")
                if (!has("ping.v4-" l "." ps[j] ".median") || !has("ping.v6-" l "." ps[j] ".median")) continue
                x = num("ping.v4-" l "." ps[j] ".median") - num("ping.v4-direct." ps[j] ".median")
                y = num("ping.v6-" l "." ps[j] ".median") - num("ping.v6-direct." ps[j] ".median")
                print "| dgrelay, " describe("RSn") ", timeoutms " (t ? W : 0) " | round trip " ps[j] " B, median added over the family's direct path, us | " f1(x) " | " f1(y) " | " (x > 0 && y > 0 ? ratio(x, y) : "n/a") " | - |"
            }
        if (hasbaseline) {
            print ""
            print "The IPv4 relays beside the baseline's (" baserev "), on IPv4 in the same rounds: speed, this"
            print "relay / the baseline, as above; the target 0.95, room for the noise of one run."
            print ""
            print "| path | measure | baseline | this relay | speed, this relay / the baseline | at least 0.95 x |"
            print "|---|---|---|---|---|---|"
            for (i = 1; i <= 2; i++)
                for (t = 0; t <= 1; t++)
                    for (j = 1; j <= 2; j++) {
                        l = sc[i] "-" (t ? "w" : "0")
                        sixrow("dgrelay on IPv4, " describe(sc[i]) ", timeoutms " (t ? W : 0), "flood", rs[j], "b4-" l, "v4-" l, "baseline", "this relay", 0.95,
                               "IPv4 beside the baseline, " describe(sc[i]) ", timeoutms " (t ? W : 0) ", " rs[j] " B: flood rate per destination at least 0.95 x the baseline's")
                    }
            for (t = 0; t <= 1; t++)
                for (j = 1; j <= 2; j++) {
                    l = "RSn-" (t ? "w" : "0")
                    sixrow("dgrelay on IPv4, " describe("RSn") ", timeoutms " (t ? W : 0), "rtt", ps[j], "b4-" l, "v4-" l, "baseline", "this relay", 0.95,
                           "IPv4 beside the baseline, " describe("RSn") ", timeoutms " (t ? W : 0) ", " ps[j] " B: median round trip at most the baseline's / 0.95")
                }
        }
    }

    # --- counters on, no endpoint
    print ""
    print "## Counters on, no endpoint: this relay beside the baseline"
    print ""
    if (!hasbaseline) {
        print "Not measured: no baseline in this run (`BENCH_BASELINE`)."
    } else {
        print "This relay counts what it relays all the time (its counters are always on), and runs here"
        print "without `--metrics`; the baseline (" baserev ") is the relay before. The floods and the load tool's"
        print "round trips are those of the two relays on IPv4 in the part on IPv6 (interleaved in one run of"
        print "the load tool); the sockperf round trips those of its part (p50). Targets: a flood rate per"
        print "destination at least 0.98 x the baseline's, a round trip at most 1 us longer."
        print ""
        print "| measure | baseline | this relay | this relay / the baseline, or the difference |"
        print "|---|---|---|---|"
        split("RSn ONn", kc, " ")
        for (i = 1; i <= 2; i++)
            for (t = 0; t <= 1; t++)
                for (j = 1; j <= 2; j++) {
                    l = kc[i] "-" (t ? "w" : "0")
                    a = perdest("v4-" l, "max", rs[j]); b = perdest("b4-" l, "max", rs[j])
                    text = "counters on, no endpoint: " describe(kc[i]) ", timeoutms " (t ? W : 0) ", " rs[j] " B: flood rate per destination at least 0.98 x the baseline's"
                    print "| flood, " describe(kc[i]) ", timeoutms " (t ? W : 0) ", " rs[j] " B, per destination, per s | " cellrate(b) " | " cellrate(a) " | " ratio(a, b) " x |"
                    target(text, ratio(a, b) " x (" cellrate(a) " / " cellrate(b) ")", a >= 0.98 * b, a >= 0 && b > 0)
                }
        for (t = 0; t <= 1; t++)
            for (j = 1; j <= 2; j++) {
                l = "RSn-" (t ? "w" : "0")
                ka = "ping.v4-" l "." ps[j] ".median"; kb = "ping.b4-" l "." ps[j] ".median"
                known = has(ka) && has(kb); a = num(ka); b = num(kb)
                print "| round trip (load tool), " describe("RSn") ", timeoutms " (t ? W : 0) ", " ps[j] " B, median, us | " (has(kb) ? f1(b) : "-") " | " (has(ka) ? f1(a) : "-") " | " (known ? sprintf("%+.2f us", a - b) : "n/a") " |"
                target("counters on, no endpoint: " describe("RSn") ", timeoutms " (t ? W : 0) ", " ps[j] " B: median round trip (load tool) within 1 us of the baseline's", (known ? sprintf("%+.2f us (%.1f / %.1f)", a - b, a, b) : "-"), a - b <= 1, known)
            }
        split("poll wait", kp, " ")
        for (i = 1; i <= 2; i++)
            for (j = 1; j <= 2; j++) {
                ka = "sp." kp[i] "." ps[j] ".p50"; kb = "sp.b" kp[i] "." ps[j] ".p50"
                known = has(ka) && has(kb); a = num(ka); b = num(kb)
                print "| round trip (sockperf), " sname[kp[i]] ", " ps[j] " B, p50, us | " (has(kb) ? f1(b) : "-") " | " (has(ka) ? f1(a) : "-") " | " (known ? sprintf("%+.2f us", a - b) : "n/a") " |"
                target("counters on, no endpoint: " sname[kp[i]] ", " ps[j] " B: round trip p50 (sockperf) within 1 us of the baseline's", (known ? sprintf("%+.2f us (%.1f / %.1f)", a - b, a, b) : "-"), a - b <= 1, known)
            }
    }

    # --- many clients
    cname["direct"] = "direct (clients to the primary)"
    cname["sess-0"] = "dgrelay --sessions, timeoutms 0"; cname["sess-w"] = "dgrelay --sessions, timeoutms " W
    cname["nginx"] = "nginx (sessions, one worker)"; cname["one-0"] = "dgrelay without --sessions, timeoutms 0"
    print ""
    print "## Many clients at once"
    print ""
    print "Each client is a socket of its own (its own source port) with one request of " 64 " B out at"
    print "a time: it sends the next when the answer comes (a request unanswered for 200 ms counts as"
    print "lost and is sent again). " clientruns " per path and client count after a warm-up of 0.1 s,"
    print "interleaved; the load tool runs the clients in 4 threads, each looking at its share with epoll."
    print "The primary is the load tool's echo server in " echothreads " threads on one port (`SO_REUSEPORT`), so the"
    print "direct path shows what the load tool and the primary reach without a relay. The client threads"
    print "and the primary's never sleep (so they hold up to 8 cores): on loopback each send wakes its"
    print "receiver at the sender's cost, which across a network is no program's, so with sleeping peers the"
    print "relays would be measured waking the load tool. The relays run"
    print "without the secondary (nginx has no copy); dgrelay without `--sessions` serves one client and"
    print "is measured with one only. nginx keeps a session per client (`proxy_timeout 10m`, no"
    print "`proxy_responses`) and has the receive buffer dgrelay asks for (`rcvbuf=4194304`)."
    print "Rate: answers per second, all clients together; round trips of each request, all clients"
    print "together, in us; added: over the direct path with as many clients."
    print ""
    print "| clients | path | answers/s | p50 | p99 | added p50 | added p99 | rate / nginx's | added p50 / nginx's | lost |"
    print "|---|---|---|---|---|---|---|---|---|---|"
    ncl = split("direct sess-0 sess-w nginx one-0", cls, " ")
    for (z = 1; z <= nclc; z++) {
        n = clc[z]
        for (i = 1; i <= ncl; i++) {
            p = cls[i]
            if (cl(p, n, "rate") < 0) continue
            line = "| " comma(n) " | " cname[p] " | " comma(cl(p, n, "rate")) " | " f1(cl(p, n, "p50")) " | " f1(cl(p, n, "p99"))
            if (p == "direct") line = line " | - | - | - | -"
            else {
                line = line " | " f1(cladded(p, n, "p50")) " | " f1(cladded(p, n, "p99"))
                if (p == "nginx") line = line " | - | -"
                else line = line " | " ratio(cl(p, n, "rate"), cl("nginx", n, "rate")) " | " ratio(cladded(p, n, "p50"), cladded("nginx", n, "p50"))
            }
            print line " | " comma(cl(p, n, "lost")) " |"
        }
        printf "\"%s\" %s %s %s %s\n", comma(n) (n == 1 ? " client" : " clients"), cl("direct", n, "rate") / 1000, cl("sess-0", n, "rate") / 1000, cl("sess-w", n, "rate") / 1000, cl("nginx", n, "rate") / 1000 > (data ".clients")
    }
    print ""
    print "## Several processes on one port: dgrelay --sessions --reuseport"
    print ""
    print "1, 2 and 4 processes, each in a directory of its own with the same `Varnok.txt` (no secondary,"
    print "`timeoutms` " W ", as a service of several processes would run), all started with"
    print "`--sessions --reuseport` on one port; the system keeps each client with one of them."
    print comma(reuseclients) " clients as above, " reuseruns " per path, interleaved."
    print ""
    print "| path | answers/s | ratio to 1 process | p50 | p99 | lost |"
    print "|---|---|---|---|---|---|"
    if (cl("rpdirect", reuseclients, "rate") >= 0)
        print "| direct (clients to the primary) | " comma(cl("rpdirect", reuseclients, "rate")) " | - | " f1(cl("rpdirect", reuseclients, "p50")) " | " f1(cl("rpdirect", reuseclients, "p99")) " | " comma(cl("rpdirect", reuseclients, "lost")) " |"
    for (i = 1; i <= nrg; i++) {
        p = "rp" rg[i]
        if (cl(p, reuseclients, "rate") < 0) continue
        print "| " rg[i] " process" (rg[i] > 1 ? "es" : "") " | " comma(cl(p, reuseclients, "rate")) " | " ratio(cl(p, reuseclients, "rate"), cl("rp1", reuseclients, "rate")) " | " f1(cl(p, reuseclients, "p50")) " | " f1(cl(p, reuseclients, "p99")) " | " comma(cl(p, reuseclients, "lost")) " |"
    }

    # --- idle and memory
    print ""
    print "## CPU while idle, after a client has come and gone"
    print ""
    print "CPU time over " idles " s with no traffic, in ms per second: from /proc/PID/stat"
    print "(utime + stime, in ticks of " 1000 / tick " ms, so " sprintf("%.1f", 1000 / tick / idles) " ms/s is one tick) and, finer, from"
    print "/proc/PID/schedstat (ns on the CPU); and the wake-ups per second, all the process's threads"
    print "together (their voluntary and involuntary context switches, from /proc/PID/task/*/status)."
    print "The relays with `--metrics` (their endpoint open, not scraped) are measured over the same span"
    print "as the same relays without it."
    print ""
    print "| path | ms per s (stat) | ms per s (schedstat) | wake-ups per s |"
    print "|---|---|---|---|"
    nil = split("poll wait waitm block blockm socat nginx", il, " ")
    for (i = 1; i <= nil; i++) {
        p = il[i]
        if (!has("idle." p ".stat")) continue
        print "| " sname[p] " | " sprintf("%.1f", num("idle." p ".stat")) " | " (has("idle." p ".ms") ? sprintf("%.3f", num("idle." p ".ms")) : "n/a") " | " (has("idle." p ".wakeups") ? sprintf("%.1f", num("idle." p ".wakeups")) : "n/a") " |"
        ms = has("idle." p ".ms") ? num("idle." p ".ms") : num("idle." p ".stat")
        idle[p] = ms
        printf "\"%s\" %s %s\n", sname[p], (ms > 0.001 ? ms : 0.001), ms > (data ".idle")
    }
    print ""
    print "## Peak resident memory (VmHWM)"
    print ""
    relaykb = 0; defaultkb = 0; socatkb = 0; groupkb = 0; metricskb = 0
    for (k in v) {
        if (k !~ /^mem\./) continue
        if (k ~ /socat$/) { if (num(k) > socatkb) socatkb = num(k) }
        else if (k ~ /^mem\.rp/) { if (num(k) > groupkb) groupkb = num(k) }
        else if (k ~ /^mem\.(m-|sess-|one-)/) continue
        else if (k ~ /^mem\.(waitm|blockm|mRSn-)/) { if (num(k) > metricskb) metricskb = num(k) }
        else if (k !~ /^mem\.nginx/) {
            if (num(k) > relaykb) relaykb = num(k)
            if (k ~ /RSn|poll|wait|block/ && num(k) > defaultkb) defaultkb = num(k)
        }
    }
    print "The largest of each program's instances in this run (nginx: its one process, which served every"
    print "use; before the many clients, and after them, with their sessions)."
    print "Only the pages a process has touched count: the relay's batch has room for 32 datagrams of"
    print comma(largest) " bytes, but datagrams of 64 to 8192 bytes fill only its first pages; the relays"
    print "that are sent " largecount " datagrams of " comma(largest) " bytes as fast as the client sends find batches of"
    print "them waiting: their growth over the floods' figure is what the buffers cost once filled (the"
    print "whole batch is 32 x " comma(largest) " bytes, 2,047 kB)."
    print ""
    print "| program | peak kB |"
    print "|---|---|"
    print "| dgrelay, any configuration, after the floods (64 to 8192 B) | " relaykb " |"
    print "| dgrelay, the default configuration, after the floods | " defaultkb " |"
    if (metricskb > 0)
        print "| dgrelay with `--metrics`, the default configuration, after the floods (scraped) or idle | " metricskb " |"
    print "| dgrelay, the default configuration, after " largecount " datagrams of " comma(largest) " B | " num("mem.m-RSn-0") " |"
    print "| dgrelay, the default with the capture hex, after them | " num("mem.m-RSh-0") " |"
    print "| dgrelay, the default with the capture raw, after them | " num("mem.m-RSr-0") " |"
    if (has("mem.sess-0")) {
        print "| dgrelay --sessions, after " comma(clc[nclc]) " clients at once | " num("mem.sess-0") " |"
        print "| dgrelay without --sessions, after one client, the same settings | " num("mem.one-0") " |"
        print "| dgrelay --sessions --reuseport, the largest process | " groupkb " |"
    }
    print "| nginx, before the many clients | " num("mem.nginx") " |"
    if (has("mem.nginx-many"))
        print "| nginx, after " comma(clc[nclc]) " clients at once | " num("mem.nginx-many") " |"
    print "| socat | " socatkb " |"
    if (has("mem.sess-0") && has("mem.one-0"))
        print "\nThe sessions' own memory, from the difference of the two relays: about " sprintf("%.2f", (num("mem.sess-0") - num("mem.one-0")) / clc[nclc]) " kB per session (the sockets' buffers are the system's, not counted here)."

    # --- targets
    for (t = 0; t <= 1; t++) {
        s = t ? "w" : "0"; tm = t ? W : 0
        for (j = 1; j <= 2; j++) {
            a = perdest("RSn-" s, "max", fs[j]); b = perdest("OSn-" s, "max", fs[j])
            target("default configuration, timeoutms " tm ", " fs[j] " B: per destination at least 0.9 x one way with the secondary", ratio(a, b) " x (" cellrate(a) " / " cellrate(b) ")", a >= 0.9 * b, a >= 0 && b > 0)
        }
    }
    for (t = 0; t <= 1; t++) {
        s = t ? "w" : "0"; tm = t ? W : 0
        for (j = 1; j <= 2; j++) {
            a = perdest("RNn-" s, "max", fs[j]); b = perdest("ONn-" s, "max", fs[j])
            target("replies on, no secondary, timeoutms " tm ", " fs[j] " B: at least 0.9 x one way without the secondary", ratio(a, b) " x (" cellrate(a) " / " cellrate(b) ")", a >= 0.9 * b, a >= 0 && b > 0)
        }
    }
    # Against the direct path and the kernel's NAT, a sender at full speed
    # without segmentation offload.
    split("RSn OSn RNn", nc, " ")
    for (i = 1; i <= 3; i++)
        for (t = 0; t <= 1; t++) {
            s = t ? "w" : "0"; tm = t ? W : 0
            for (j = 1; j <= 2; j++) {
                a = perdest(nc[i] "-" s, "max", fs[j]); l = lossof(nc[i] "-" s, "max", fs[j])
                b = perdest("direct", "max", fs[j]); n = perdest("nat", "max", fs[j])
                target(describe(nc[i]) ", timeoutms " tm ", " fs[j] " B: per destination at least 0.9 x the direct path, under 0.1 % lost", ratio(a, b) " x (" cellrate(a) " / " cellrate(b) "), " cellloss(l) " lost", a >= 0.9 * b && l < 0.1, a >= 0 && b > 0)
                target(describe(nc[i]) ", timeoutms " tm ", " fs[j] " B: per destination more than the kernel NAT", ratio(a, n) " x (" cellrate(a) " / " cellrate(n) ")", a > n, a >= 0 && n > 0)
            }
        }
    split("RSh RSr", cc, " ")
    for (i = 1; i <= 2; i++)
        for (t = 0; t <= 1; t++) {
            s = t ? "w" : "0"; tm = t ? W : 0
            for (j = 1; j <= 2; j++) {
                a = perdest(cc[i] "-" s, "max", fs[j]); b = perdest("kRSn-" s, "max", fs[j]); d = perdest("direct", "max", fs[j])
                target(describe(cc[i]) ", timeoutms " tm ", " fs[j] " B: at least 0.8 x the capture off", ratio(a, b) " x (" cellrate(a) " / " cellrate(b) ")", a >= 0.8 * b, a >= 0 && b > 0)
                target(describe(cc[i]) ", timeoutms " tm ", " fs[j] " B: at least 0.8 x the direct path", ratio(a, d) " x (" cellrate(a) " / " cellrate(d) ")", a >= 0.8 * d, a >= 0 && d > 0)
            }
        }
    split("RSn RNn", fc, " ")
    for (i = 1; i <= 2; i++)
        for (t = 0; t <= 1; t++) {
            s = t ? "w" : "0"; tm = t ? W : 0
            for (j = 1; j <= 2; j++) {
                a = perdest(fc[i] "-" s, "reply", rs[j]); b = has("flood." fc[i] "-" s ".max.1." rs[j] ".rate") ? num("flood." fc[i] "-" s ".max.1." rs[j] ".rate") : -1
                target("flood of replies, " describe(fc[i]) ", timeoutms " tm ", " rs[j] " B: at least 0.9 x its client-to-primary rate", ratio(a, b) " x (" cellrate(a) " / " cellrate(b) ")", a >= 0.9 * b, a >= 0 && b > 0)
            }
        }
    for (t = 0; t <= 1; t++) {
        l = lossof("RSn-" (t ? "w" : "0"), "burst", bursts)
        target("burst of " comma(burstn) " at " comma(burstr) "/s, default configuration, timeoutms " (t ? W : 0) ": under 0.1 % lost", sprintf("%.3f %%", l), l < 0.1, l >= 0)
    }
    split("poll wait", lr, " ")
    for (i = 1; i <= 2; i++)
        for (qq = 1; qq <= 2; qq++)
            for (j = 1; j <= 2; j++) {
                p = lr[i]; q = qq == 1 ? "p50" : "p99"
                a = added(p, ps[j], q); n = added("nginx", ps[j], q); s = added("socat", ps[j], q)
                known = a != "" && n != "" && s != ""
                target("added round trip, " sname[p] ", " q ", " ps[j] " B: at most 0.25 x nginx's", f1(a) " us, " ratio(a, n) " x nginx's " f1(n) " us", a <= 0.25 * n, known)
                target("added round trip, " sname[p] ", " q ", " ps[j] " B: at most 0.4 x socat's", f1(a) " us, " ratio(a, s) " x socat's " f1(s) " us", a <= 0.4 * s, known)
                if (hasbaseline) {
                    b = added("b" p, ps[j], q)
                    target("added round trip, " sname[p] ", " q ", " ps[j] " B: no worse than the baseline's (10 % or 1 us allowed for noise)", f1(a) " us, baseline " f1(b) " us", a <= 1.1 * b || a - b <= 1, a != "" && b != "")
                }
            }
    if (!hasbaseline)
        target("added round trip, p50 and p99, 64 and 2048 B: no worse than the relay before", "no baseline in this run (BENCH_BASELINE)", 0, 0)
    split("RS OS", hc, " ")
    for (i = 1; i <= 2; i++)
        for (t = 0; t <= 1; t++)
            for (j = 1; j <= 2; j++) {
                s = t ? "w" : "0"
                a = perdest(hc[i] "h-" s, "max", fs[j]); b = perdest(hc[i] "r-" s, "max", fs[j])
                target("capture hex at least 0.8 x the raw one's rate, " describe(hc[i] "n") ", timeoutms " (t ? W : 0) ", " fs[j] " B", ratio(a, b) " x (" cellrate(a) " / " cellrate(b) ")", a >= 0.8 * b, a >= 0 && b > 0)
            }
    for (j = 1; j <= 2; j++) {
        a = num("ping.slowwait." ps[j] ".median"); b = num("ping.slowpoll." ps[j] ".median")
        target("primary working " slowus " us per answer, " ps[j] " B: median round trip with timeoutms " W " within 3 us of timeoutms 0", f1(a - b) " us (" f1(a) " / " f1(b) ")", a - b <= 3, has("ping.slowwait." ps[j] ".median") && has("ping.slowpoll." ps[j] ".median"))
    }
    split("sess-0 sess-w", sl2, " ")
    for (i = 1; i <= 2; i++)
        for (z = 1; z <= nclc; z++) {
            p = sl2[i]; n = clc[z]
            a = cl(p, n, "rate"); b = cl("nginx", n, "rate")
            cn = comma(n) (n == 1 ? " client" : " clients")
            target(cname[p] ", " cn ": at least 2 x nginx's rate", ratio(a, b) " x (" cellrate(a) " / " cellrate(b) ")", a >= 2 * b, a >= 0 && b > 0)
            a = cladded(p, n, "p50"); b = cladded("nginx", n, "p50")
            target(cname[p] ", " cn ": added round trip (p50) at most 0.3 x nginx's", (a == "" ? "-" : f1(a)) " us, " ratio(a, b) " x nginx's " (b == "" ? "-" : f1(b)) " us", a <= 0.3 * b, a != "" && b != "")
        }
    a = cl("sess-0", 1, "rate"); b = cl("one-0", 1, "rate")
    target("one client: " cname["sess-0"] " at least 0.9 x the rate without --sessions", ratio(a, b) " x (" cellrate(a) " / " cellrate(b) ")", a >= 0.9 * b, a >= 0 && b > 0)
    a = cl("sess-0", 1, "p50"); b = cl("one-0", 1, "p50")
    target("one client: " cname["sess-0"] " round trip (p50) at most the one without --sessions / 0.9", f1(a) " us, " ratio(a, b) " x (" f1(b) " us)", a * 0.9 <= b, a >= 0 && b > 0)
    for (i = 2; i <= nrg; i++) {
        a = cl("rp" rg[i], reuseclients, "rate"); b = cl("rp" rg[i - 1], reuseclients, "rate"); o = cl("rp1", reuseclients, "rate")
        target("--sessions --reuseport, " rg[i] " processes: more than " rg[i - 1] " (the ratio to 1 process stated)", ratio(a, o) " x 1 process's (" cellrate(a) " / " cellrate(o) "), " ratio(a, b) " x " rg[i - 1] "'s", a > b, a >= 0 && b > 0)
    }
    target("idle CPU, " sname["wait"] ", below 1 ms per s", sprintf("%.3f ms/s", idle["wait"]), idle["wait"] < 1, has("idle.wait.stat"))
    target("idle CPU, " sname["block"] ", below 1 ms per s", sprintf("%.3f ms/s", idle["block"]), idle["block"] < 1, has("idle.block.stat"))
    # The metrics endpoint: scraped ten times a second during the floods,
    # and idle beside the same relay without it.
    for (t = 0; t <= 1; t++)
        for (j = 1; j <= nfs; j++) {
            s0 = t ? "w" : "0"
            a = perdest("mRSn-" s0, "max", fs[j]); b = perdest("RSn-" s0, "max", fs[j])
            sa = num("flood.mRSn-" s0 ".max.1." fs[j] ".scrapes"); sf = num("flood.mRSn-" s0 ".max.1." fs[j] ".scrapefailures")
            target("`--metrics` scraped ten times a second, default configuration, timeoutms " (t ? W : 0) ", " fs[j] " B: flood rate per destination at least 0.95 x without, every scrape answered", ratio(a, b) " x (" cellrate(a) " / " cellrate(b) "), " comma(sa) " scrapes answered, " comma(sf) " failed", a >= 0.95 * b && sa > 0 && sf == 0, a >= 0 && b > 0)
        }
    split("wait block", ir, " ")
    for (i = 1; i <= 2; i++) {
        p = ir[i]; a = idle[p "m"]; b = idle[p]
        aw = num("idle." p "m.wakeups"); bw = num("idle." p ".wakeups")
        # The wake-ups are exact; the CPU of an idle relay, a few wake-ups'
        # worth, doubles or halves from relay to relay as the processor it
        # wakes on is warm or cold (seen with two relays alike).
        target("idle with `--metrics`, " sname[p] ": unchanged (wake-ups at most 0.2 per s more than without, CPU at most 0.1 ms per s more)", sprintf("%.1f wake-ups/s and %.3f ms/s, without: %.1f wake-ups/s and %.3f ms/s", aw, a, bw, b), aw <= bw + 0.2 && a <= b + 0.1, has("idle." p "m.stat") && has("idle." p ".stat") && has("idle." p "m.wakeups"))
    }
    if (has("skip.ipv6")) {
        target("IPv6 beside IPv4: flood rates (64, 1024 B) and round trips (64, 2048 B) at least 0.95 x IPv4's", "skipped (" v["skip.ipv6"] ")", 0, 0)
        if (hasbaseline)
            target("IPv4 beside the baseline: flood rates and round trips at least 0.95 x the relay before's", "skipped with the part on IPv6", 0, 0)
    }
    for (i = 1; i <= nsix; i++)
        if (sixtext[i] ~ /^IPv6/) target(sixtext[i], sixmeasured[i], sixok[i], sixknown[i])
    for (i = 1; i <= nsix; i++)
        if (sixtext[i] ~ /^IPv4/) target(sixtext[i], sixmeasured[i], sixok[i], sixknown[i])
    if (!hasbaseline)
        target("IPv4 beside the baseline: flood rates and round trips at least 0.95 x the relay before's", "no baseline in this run (BENCH_BASELINE)", 0, 0)
    print ""
    print "## Targets"
    print ""
    print "Each computed from the figures above, of this run."
    print ""
    print "| target | measured | |"
    print "|---|---|---|"
    printf "%s", targets
    print ""
    print (missed + 0) " of the " (count + 0) " targets measured are missed in this run" (unmeasured ? "; " unmeasured " not measured." : ".")
}

# The benchmark's chart (bench/run): round trips, client floods (also from
# a sender with segmentation offload), replies, the burst, many clients and
# idle CPU, from the data files that bench/report.awk writes.
# Variables (gnuplot -e): data (the path the data files are named after),
# output (the PNG file to write), waitms (the positive timeoutms).
set terminal pngcairo size 1600,2000 font "sans,10"
set output output
set multiplot layout 4,2 title "dgrelay, its peers and the direct path (127.0.0.1)"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set grid ytics
set key top left
set xtics rotate by -25 nomirror
set yrange [0:*]
set offsets 0, 0, graph 0.15, 0
set title "Client flood, 64 B, per destination (thousand datagrams per second)"
set key top right
plot data.".config" using 2:xtic(1) title "timeoutms 0", "" using 3 title "timeoutms ".waitms
set title "Client flood through the peers (thousand datagrams per second)"
plot data.".peers" using 2:xtic(1) title "64 B", "" using 3 title "1024 B", "" using 4 title "8192 B"
set title "Flood of replies against the client flood, 64 B (thousand datagrams per second)"
plot data.".reply" using 2:xtic(1) title "replies to the client", "" using 3 title "client to primary"
set title "Burst: lost (%)"
plot data.".burst" using 2:xtic(1) notitle, \
     "" using 0:2:(sprintf("%.2f", $2)) with labels offset 0,1 notitle
set title "Client flood, 32 datagrams per send (thousand datagrams per second per destination)"
plot data.".gso" using 2:xtic(1) title "64 B", "" using 3 title "1024 B"
set title "Many clients, one request out each: answers (thousands per second)"
set key top left
plot data.".clients" using 2:xtic(1) title "direct", "" using 3 title "dgrelay --sessions, timeoutms 0", \
     "" using 4 title "dgrelay --sessions, timeoutms ".waitms, "" using 5 title "nginx"
set title "Round-trip time, sockperf p50 (microseconds)"
set key top left
plot data.".rtt" using 2:xtic(1) title "64 B", "" using 3 title "2048 B"
set title "CPU while idle (ms per second, log scale; 0 drawn at 0.001)"
set logscale y
set offsets 0, 0, 0, 0
set yrange [0.001:5000]
plot data.".idle" using 2:xtic(1) notitle, \
     "" using 0:2:(sprintf("%.3g", $3)) with labels offset 0,1 notitle
unset multiplot

# The plot of docs/figures.md, drawn from the .dat files that script/bench-report writes.
# Called as: gnuplot -e "results='DIR'; out='FILE.svg'; has_startup=1; ..." script/bench-plot.gp,
# with has_NAME 0 for each panel whose data this run lacks.
set terminal svg size 1200,760 dynamic font "sans,11" background "white"
set output out
set datafile missing "NaN"
set multiplot layout 2,3 title "label helper: medians of one run of make bench"
set grid ytics lc rgb "#dddddd"
set key top left box opaque

set title "Start-up session (spawn, ping, reply, exit)"
set ylabel "ms"
set style fill solid 0.6 border -1
set boxwidth 0.6
set logscale y
set yrange [0.1:*]
unset key
if (has_startup) {
  plot results."/startup.dat" using 1:3:xtic(2) with boxes lc rgb "#3b6ea5"
} else {
  unset logscale
  set label 1 "not measured in this run" at graph 0.5,0.5 center
  plot [0:1][0:1] NaN notitle
  unset label 1
}
unset logscale y
set yrange [*:*]

set title "100,000 pings in one session, one at a time"
set ylabel "thousand messages per second"
set yrange [0:*]
if (has_throughput) {
  plot results."/throughput.dat" using 1:3:xtic(2) with boxes lc rgb "#3b6ea5"
} else {
  unset logscale
  set label 1 "not measured in this run" at graph 0.5,0.5 center
  plot [0:1][0:1] NaN notitle
  unset label 1
}
set yrange [*:*]
set key top left box opaque

set title "Request size (one request in a session)"
set xlabel "frame body (bytes)"
set ylabel "µs"
set logscale xy
set format x "10^{%L}"
if (has_size) {
  plot results."/size.dat" using 1:2 with linespoints pt 7 title "C floor", \
       "" using 1:3 with linespoints pt 5 title "helper"
} else {
  unset logscale
  set label 1 "not measured in this run" at graph 0.5,0.5 center
  plot [0:1][0:1] NaN notitle
  unset label 1
}
unset logscale
set format x "% h"

set title "Label pixels"
set xlabel "megapixels"
set ylabel "ms"
set logscale xy
if (has_pixels) {
  plot results."/pixels.dat" using 1:2 with linespoints pt 7 title "imageToPDF", \
       "" using 1:3 with linespoints pt 5 title "whole print (CUPS)"
} else {
  unset logscale
  set label 1 "not measured in this run" at graph 0.5,0.5 center
  plot [0:1][0:1] NaN notitle
  unset label 1
}
unset logscale

set title "Number of CUPS queues"
set key bottom right box opaque
set xlabel "queues"
set ylabel "ms"
set yrange [0:*]
if (has_queues) {
  plot results."/queues.dat" using 1:2 with linespoints pt 7 title "list\\_printers session", \
       "" using 1:3 with linespoints pt 5 title "lpstat -e, -d, -l -p in a row", \
       "" using 1:4 with linespoints pt 9 title "-d and -l -p side by side"
} else {
  unset logscale
  set label 1 "not measured in this run" at graph 0.5,0.5 center
  plot [0:1][0:1] NaN notitle
  unset label 1
}
set yrange [*:*]

set title "Remembered keys (duplicate-print memory)"
set key top left box opaque
set xlabel "keys (0 drawn at 1)"
set ylabel "ns of CPU per lookup"
set logscale x
set yrange [0:*]
if (has_keys) {
  plot results."/keys.dat" using 1:2 with linespoints pt 7 title "held", \
       "" using 1:3 with linespoints pt 5 title "not held"
} else {
  unset logscale
  set label 1 "not measured in this run" at graph 0.5,0.5 center
  plot [0:1][0:1] NaN notitle
  unset label 1
}
unset multiplot

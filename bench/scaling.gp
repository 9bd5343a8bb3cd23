# The sweep's plot, time and peak RSS against the size of long input, as
# releng/bench/__init__.py draws it:
#   gnuplot -c bench/scaling.gp SVG MACHINE BLANK DIGITS
# BLANK and DIGITS hold a row for each size, 1 KiB times a power of 4:
# bytes, runs, then feet_to_inches', the scanf reader's and wc -l's median ms
# and KiB. About six sizes get a label, each in binary units.
set terminal svg size 1100,500 dynamic noenhanced font "sans,12" background "white"
set output ARG1
set multiplot layout 1,2 title "feet_to_inches: cost against the size of long input (" . ARG2 . ")"
set logscale xy
set grid
stats ARG3 using 1 nooutput
# gnuplot's own binary prefixes are spelt kiB, Mi, Gi; results.md's KiB, MiB, GiB.
size(b) = b >= 2**30 ? sprintf("%d GiB", b / 2**30) : \
          b >= 2**20 ? sprintf("%d MiB", b / 2**20) : sprintf("%d KiB", b / 2**10)
set xtics ()
step = (STATS_records + 5) / 6
do for [i = 0:STATS_records - 1:step] {
    set xtics add (size(int(STATS_min) * 4**i) int(STATS_min) * 4**i)
}
set xrange [STATS_min / 1.5:STATS_max * 1.5]
set xlabel "input size, bytes (log scale)"
set key top left Left reverse opaque box
set format y "%g"
blank = "lw 2 pt 7 ps 0.6"
digits = "lw 2 pt 5 ps 0.6 dt 2"
set ylabel "median wall time, ms (log scale)"
plot ARG3 using 1:3 with linespoints lc "#1f5fb4" @blank title "feet_to_inches, blank lines then 3", \
     ARG4 using 1:3 with linespoints lc "#1f5fb4" @digits title "feet_to_inches, digits (too large)", \
     ARG3 using 1:5 with linespoints lc "#d6402a" @blank title "scanf reader, blank lines then 3", \
     ARG4 using 1:5 with linespoints lc "#d6402a" @digits title "scanf reader, digits", \
     ARG3 using 1:7 with linespoints lc "#808080" @blank title "wc -l, blank lines then 3", \
     ARG4 using 1:7 with linespoints lc "#808080" @digits title "wc -l, digits"
set ylabel "peak resident set, MiB (log scale)"
plot ARG3 using 1:($4 / 1024) with linespoints lc "#1f5fb4" @blank title "feet_to_inches, blank lines then 3", \
     ARG4 using 1:($4 / 1024) with linespoints lc "#1f5fb4" @digits title "feet_to_inches, digits (too large)", \
     ARG3 using 1:($6 / 1024) with linespoints lc "#d6402a" @blank title "scanf reader, blank lines then 3", \
     ARG4 using 1:($6 / 1024) with linespoints lc "#d6402a" @digits title "scanf reader, digits"
unset multiplot

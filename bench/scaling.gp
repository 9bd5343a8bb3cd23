# The sweep's plot, time and peak RSS against the size of long input, as
# releng/bench/__init__.py draws it:
#   gnuplot -c bench/scaling.gp SVG MACHINE TICS LABELS FIRST LAST BLANK DIGITS
# TICS are the sizes that get a label, LABELS those labels quoted, one for
# each; FIRST and LAST the sweep's ends. BLANK and DIGITS hold a row for each
# size: bytes, runs, then feet_to_inches', the scanf reader's and wc -l's
# median ms and KiB.
set terminal svg size 1100,500 dynamic noenhanced font "sans,12" background "white"
set output ARG1
set multiplot layout 1,2 title "feet_to_inches: cost against the size of long input (" . ARG2 . ")"
set logscale xy
set grid
set xtics (word(ARG4, 1) word(ARG3, 1) + 0)
do for [i = 2:words(ARG3)] {
    set xtics add (word(ARG4, i) word(ARG3, i) + 0)
}
set xrange [(ARG5 + 0) / 1.5:(ARG6 + 0) * 1.5]
set xlabel "input size, bytes (log scale)"
set key top left Left reverse opaque box
set format y "%g"
blank = "lw 2 pt 7 ps 0.6"
digits = "lw 2 pt 5 ps 0.6 dt 2"
set ylabel "median wall time, ms (log scale)"
plot ARG7 using 1:3 with linespoints lc "#1f5fb4" @blank title "feet_to_inches, blank lines then 3", \
     ARG8 using 1:3 with linespoints lc "#1f5fb4" @digits title "feet_to_inches, digits (too large)", \
     ARG7 using 1:5 with linespoints lc "#d6402a" @blank title "scanf reader, blank lines then 3", \
     ARG8 using 1:5 with linespoints lc "#d6402a" @digits title "scanf reader, digits", \
     ARG7 using 1:7 with linespoints lc "#808080" @blank title "wc -l, blank lines then 3", \
     ARG8 using 1:7 with linespoints lc "#808080" @digits title "wc -l, digits"
set ylabel "peak resident set, MiB (log scale)"
plot ARG7 using 1:($4 / 1024) with linespoints lc "#1f5fb4" @blank title "feet_to_inches, blank lines then 3", \
     ARG8 using 1:($4 / 1024) with linespoints lc "#1f5fb4" @digits title "feet_to_inches, digits (too large)", \
     ARG7 using 1:($6 / 1024) with linespoints lc "#d6402a" @blank title "scanf reader, blank lines then 3", \
     ARG8 using 1:($6 / 1024) with linespoints lc "#d6402a" @digits title "scanf reader, digits"
unset multiplot

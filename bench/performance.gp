# The chart of docs/performance.md: parse+store and lookups of every system
# at every corpus size, and lookups on several threads. Called by
# scripts/bench with data= and out= set.
set terminal pngcairo size 2000,520 font "DejaVu Sans,10"
set output out
set datafile missing "NaN"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set grid ytics
set key top left font ",9"
set multiplot layout 1,4 title "cfgsvc beside the common INI libraries (log scale; gaps: over the time budget or not safe for concurrent readers)"
set title "parse+store from memory (lower is better)"
set ylabel "ms per corpus"
plot for [c=2:7] data index 0 using c:xtic(1) title columnheader
set title "lookup, existing keys (lower is better)"
set ylabel "ns per lookup"
plot for [c=2:7] data index 1 using c:xtic(1) title columnheader
set title "lookup, missing keys (lower is better)"
plot for [c=2:7] data index 2 using c:xtic(1) title columnheader
set title "lookups on 1 to 16 threads, large corpus (higher is better)"
set ylabel "M lookups/s, all threads"
set xlabel "threads"
plot for [c=2:7] data index 3 using c:xtic(1) title columnheader
unset multiplot

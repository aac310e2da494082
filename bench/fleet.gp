# The chart of docs/fleet.md from the figures of bench/fleet_bench.sh.
set terminal pngcairo size 800,450 font ",10"
set output output
set title "From a fleet change until every host holds it"
set ylabel "milliseconds"
set xlabel "hosts"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key left top
set grid ytics
plot data using 3:xtic(1) title "agents p99", \
     '' using 2 title "agents p50", \
     '' using 5 title "etcd watchers p99 (floor)", \
     '' using 4 title "etcd watchers p50 (floor)", \
     '' using ($5*2+$6) title "target: 2 x floor p99 + one remote call" 

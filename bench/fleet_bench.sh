#!/usr/bin/env bash
# The fleet benchmark: for N = 5, 20 and 50 hosts, the time from a fleet
# change until every host holds it (p50, p99 over 200 changes) beside etcd's
# own delivery to N plain watchers of the same prefix, one remote call, and
# a burst of 10,000 changes until all hosts converge. Writes the figures to
# docs/fleet.dat and the chart to docs/fleet.png (gnuplot).
#
#   bash bench/fleet_bench.sh [CHANGES] [BURST]    (default 200 and 10000)
set -euo pipefail
cd "$(dirname "$0")/.."
changes=${1:-200}
burst=${2:-10000}
root=$PWD
bash scripts/setup bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" --target cfgtool telvo fleet_bench >/dev/null
build=$root/build/bench
out=$root/docs/fleet.dat
{
  echo "# hosts set_p50 set_p99 floor_p50 floor_p99 remote_call burst_written burst_hosts burst_watchers (ms)"
  for n in 5 20 50; do
    LD_LIBRARY_PATH=$build/services/telvo CFGSVC_CFGTOOL=$build/tools/cfgtool/cfgtool \
      "$build/bench/fleet_bench" "$n" "$changes" "$burst"
  done
} | tee "$out"
if command -v gnuplot >/dev/null; then
  gnuplot -e "data='$out'; output='$root/docs/fleet.png'" bench/fleet.gp
else
  echo "gnuplot is missing: no chart (apt-get install gnuplot-nox)"
fi

#!/usr/bin/env bash
# Round trips of the remote command "get_cfgs" over ipc, with 1 and 8
# clients, beside redis-server answering GET of a short key on 127.0.0.1
# with the same numbers of clients. Prints requests per second and the
# median and 99th-percentile latency of each, side by side.
#
#   bash bench/remote_bench.sh [SECONDS]     (default 5 per run)
#
# Installs redis-server and redis-tools when they are missing (Debian
# packages; not needed for anything else). Builds the bench preset.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
root=$PWD

if ! command -v redis-server >/dev/null || ! command -v redis-benchmark >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing redis-server redis-tools"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq redis-server redis-tools >/dev/null
fi

cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" --target cfgtool telvo remote_load >/dev/null
build=$root/build/bench
cfgtool=$build/tools/cfgtool/cfgtool
load=$build/bench/remote_load

work=$(mktemp -d /tmp/cfgsvc-remote-bench.XXXXXX)
host_pid=""
redis_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
  [ -n "$redis_pid" ] && kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The host: cfgtool serve with the real libtelvo.so, one value to read.
mkdir "$work/host"
LD_LIBRARY_PATH=$build/services/telvo "$cfgtool" serve --dir "$work/host" --save-every 0 \
  >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
url="ipc://$work/host/data/telvo.sock"
for _ in $(seq 200); do grep -q "listening on" "$work/host.out" 2>/dev/null && break; sleep 0.05; done
grep -q "listening on" "$work/host.out" || { cat "$work/host.err"; exit 1; }
"$cfgtool" remote --url "$url" modify_cfg bench key 8080 >/dev/null

# redis on a free loopback port, without persistence.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no --daemonize no \
  --dir "$work" >"$work/redis.log" 2>&1 &
redis_pid=$!
for _ in $(seq 200); do redis-cli -h 127.0.0.1 -p "$port" ping >/dev/null 2>&1 && break; sleep 0.05; done
redis-cli -h 127.0.0.1 -p "$port" set "key:__rand_int__" 8080 >/dev/null

# field NAME LINE: the value of NAME=... in a remote_load line.
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

row() {  # row LABEL RPS P50_US P99_US
  printf '%-34s %12s %12s %12s\n' "$1" "$2" "$3" "$4"
}

echo
echo "round trips, ${seconds} s per run ($(nproc) cores)"
row "" "requests/s" "p50 (us)" "p99 (us)"
for clients in 1 8; do
  for kind in nng raw; do
    flag=()
    [ "$kind" = raw ] && flag=(--raw)
    line=$("$load" "${flag[@]}" "$url" "$clients" "$seconds" bench key)
    label="get_cfgs ipc, $kind client"
    row "$label, $clients client(s)" "$(field rps "$line")" "$(field p50_us "$line")" \
      "$(field p99_us "$line")"
  done
  # redis-benchmark's csv: "test","rps","avg_latency_ms","min_latency_ms",
  # "p50_latency_ms","p95_latency_ms","p99_latency_ms","max_latency_ms"
  requests=$(( clients == 1 ? 40000 * seconds / 5 : 150000 * seconds / 5 ))
  csv=$(redis-benchmark -h 127.0.0.1 -p "$port" -t get -c "$clients" -n "$requests" -P 1 --csv |
    grep '^"GET"')
  IFS=, read -r _ rps _ _ p50 _ p99 _ <<<"$(tr -d '"' <<<"$csv")"
  row "redis GET tcp 127.0.0.1, $clients client(s)" "$(printf '%.0f' "$rps")" \
    "$(awk -v v="$p50" 'BEGIN{printf "%.1f", v*1000}')" \
    "$(awk -v v="$p99" 'BEGIN{printf "%.1f", v*1000}')"
done

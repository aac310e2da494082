#!/usr/bin/env bash
# Round trips of the remote command "get_cfgs" with 1, 8 and 64 clients over
# ipc, local tcp and the authenticated transport (CURVE on local tcp),
# beside redis-server answering GET of a short key over a Unix socket, local
# tcp and TLS (mutual, with certificates made here). Prints requests per
# second and the median and 99th-percentile latency of each, and the ratio
# of requests per second (cfgsvc / redis) on the same transport kind.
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
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# host NAME [VAR=VALUE...]: cfgtool serve in $work/NAME with one value to read.
host() {
  local name=$1
  shift
  mkdir "$work/$name"
  env "$@" LD_LIBRARY_PATH="$build/services/telvo" "$cfgtool" serve --dir "$work/$name" \
    --save-every 0 >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 200); do grep -q "listening on" "$work/$name.out" 2>/dev/null && break; sleep 0.05; done
  grep -q "listening on" "$work/$name.out" || { cat "$work/$name.err"; exit 1; }
}

"$cfgtool" keys "$work/keys" >/dev/null
keys=(TELVO_CLIENT_KEY="$work/keys/client.key" TELVO_HOST_PUBLIC="$work/keys/host.pub")
tcp_url="tcp://127.0.0.1:$(free_port)"
curve_url="tcp://127.0.0.1:$(free_port)"
host ipc
host tcp TELVO_URL="$tcp_url" TELVO_PLAIN_LOOPBACK=1
host curve TELVO_URL="$curve_url" TELVO_HOST_KEY="$work/keys/host.key" \
  TELVO_CLIENT_KEYS="$work/keys/clients"
ipc_url="ipc://$work/ipc/data/telvo.sock"
"$cfgtool" remote --url "$ipc_url" modify_cfg bench key 8080 >/dev/null
"$cfgtool" remote --url "$tcp_url" modify_cfg bench key 8080 >/dev/null
env "${keys[@]}" "$cfgtool" remote --url "$curve_url" modify_cfg bench key 8080 >/dev/null

# redis: a Unix socket and local tcp in one server, TLS (clients show a
# certificate too) in another; no persistence.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=bench-ca -keyout "$work/ca.key" \
  -out "$work/ca.crt" 2>/dev/null
for who in server client; do
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$who" -keyout "$work/$who.key" \
    -out "$work/$who.csr" 2>/dev/null
  openssl x509 -req -in "$work/$who.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
    -CAcreateserial -days 1 -out "$work/$who.crt" 2>/dev/null
done
redis_port=$(free_port)
redis_tls_port=$(free_port)
redis-server --bind 127.0.0.1 --port "$redis_port" --unixsocket "$work/redis.sock" \
  --unixsocketperm 600 --save "" --appendonly no --daemonize no --dir "$work" \
  >"$work/redis.log" 2>&1 &
pids+=($!)
redis-server --bind 127.0.0.1 --port 0 --tls-port "$redis_tls_port" --tls-cert-file "$work/server.crt" \
  --tls-key-file "$work/server.key" --tls-ca-cert-file "$work/ca.crt" --tls-auth-clients yes \
  --save "" --appendonly no --daemonize no --dir "$work" >"$work/redis-tls.log" 2>&1 &
pids+=($!)
tls=(--tls --cacert "$work/ca.crt" --cert "$work/client.crt" --key "$work/client.key")
for _ in $(seq 200); do
  redis-cli -s "$work/redis.sock" ping >/dev/null 2>&1 &&
    redis-cli -p "$redis_tls_port" "${tls[@]}" ping >/dev/null 2>&1 && break
  sleep 0.05
done
redis-cli -s "$work/redis.sock" set "key:__rand_int__" 8080 >/dev/null
redis-cli -p "$redis_tls_port" "${tls[@]}" set "key:__rand_int__" 8080 >/dev/null

# field NAME LINE: the value of NAME=... in a remote_load line.
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

row() {  # row LABEL RPS P50_US P99_US [RATIO]
  printf '%-44s %11s %10s %10s %8s\n' "$1" "$2" "$3" "$4" "${5:-}"
}

# redis_run CLIENTS ARGS...: "rps p50_us p99_us" of redis-benchmark's GET.
redis_run() {
  local clients=$1
  shift
  # Enough requests for about SECONDS at the rates seen here.
  local requests=$(( (clients == 1 ? 20000 : 100000) * seconds ))
  # csv: "test","rps","avg_latency_ms","min_latency_ms","p50_latency_ms",
  # "p95_latency_ms","p99_latency_ms","max_latency_ms"
  local csv
  csv=$(redis-benchmark "$@" -t get -c "$clients" -n "$requests" -P 1 --csv | grep '^"GET"')
  IFS=, read -r _ rps _ _ p50 _ p99 _ <<<"$(tr -d '"' <<<"$csv")"
  awk -v r="$rps" -v a="$p50" -v b="$p99" 'BEGIN{printf "%.0f %.1f %.1f", r, a*1000, b*1000}'
}

echo
echo "round trips, ${seconds} s per run ($(nproc) cores)"
row "" "requests/s" "p50 (us)" "p99 (us)" "ratio"
for clients in 1 8 64; do
  for kind in ipc tcp curve; do
    case $kind in
      ipc) url=$ipc_url flag=(--raw) client=() redis=(-s "$work/redis.sock") label="ipc / Unix socket" ;;
      tcp) url=$tcp_url flag=(--raw) client=() redis=(-h 127.0.0.1 -p "$redis_port") label="tcp 127.0.0.1" ;;
      curve) url=$curve_url flag=(--raw) client=("${keys[@]}") redis=(-h 127.0.0.1 -p "$redis_tls_port" "${tls[@]}")
        label="authenticated: CURVE / TLS" ;;
    esac
    line=$(env "${client[@]}" "$load" "${flag[@]}" "$url" "$clients" "$seconds" bench key)
    read -r rrps rp50 rp99 <<<"$(redis_run "$clients" "${redis[@]}")"
    rps=$(field rps "$line")
    row "cfgsvc get_cfgs, $label, $clients" "$rps" "$(field p50_us "$line")" \
      "$(field p99_us "$line")" "$(awk -v a="$rps" -v b="$rrps" 'BEGIN{printf "%.2f", a/b}')"
    row "redis GET, $label, $clients" "$rrps" "$rp50" "$rp99"
  done
done

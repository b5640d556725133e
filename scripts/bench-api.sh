#!/usr/bin/env bash
# GET /api/stations of 2,000 stations while the channels run: one host with 16 simulated type-2 channels of
# 125 stations each, into SQLite; prints the request latency and the host's CPU and RSS.
#
#   scripts/bench-api.sh [REQUESTS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
cmake -S . -B "$build" -G Ninja -DVRX_BENCH=ON -DVRX_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target beidou-host VRXBeiDou api_latency >/dev/null
dir=$(mktemp -d)
trap 'kill "$host" 2>/dev/null || true; wait "$host" 2>/dev/null || true; rm -rf "$dir"' EXIT
{
  printf '[store]\nurl = "sqlite:%s/beidou.db"\n[http]\nlisten = "127.0.0.1:0"\n' "$dir"
  for k in $(seq 0 15); do
    printf '[[channel]]\nnumber = %d\nname = "bench-%d"\nsimulate = 2\nparam2 = "TYPE:2,SENDFREQ:60"\n' $((k + 1)) $((k + 1))
    printf 'protocols = ["DEMO", "RAW"]\nsim_stations = 125\nsim_period = 6\nsim_interval = 0.04\n'
    printf 'sim_first_address = %d\nsim_first_number = %d\n' \
      $((300001 + k * 1000)) $((1 + k * 125))
  done
} >"$dir/bench.toml"
"$build/bin/beidou-host" --config "$dir/bench.toml" </dev/null >"$dir/host.log" 2>&1 &
host=$!
port=""
for _ in $(seq 1 100); do
  port=$(grep -o 'http://127.0.0.1:[0-9]*/' "$dir/host.log" | head -1 | sed 's/.*://; s/\///') || true
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$dir/host.log"; exit 1; }
sleep "${SETTLE:-20}"  # the channels run and the stations report
"$build/bin/api_latency" "$port" /api/stations "${1:-1000}"
"$build/bin/api_latency" "$port" /api/channels "${1:-1000}"
ps -o pid=,rss=,time= -p "$host" | awk '{printf "host: RSS %.1f MiB, CPU time %s\n", $2 / 1024, $3}'
curl -s "http://127.0.0.1:$port/api/stations" | grep -o '"number":[0-9]*,[^]]*"values":\[{' | wc -l | awk '{print "stations with values: " $1}'

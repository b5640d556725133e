#!/usr/bin/env bash
# One host with 16 channels, each on its own pty with a beidou-sim terminal (types 0..3 in turn), at a load
# given per channel: stations and report period. Prints the host's CPU share and peak RSS over the run.
#
#   scripts/bench-channels.sh [STATIONS_PER_CHANNEL] [PERIOD_S] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
stations=${1:-16}
period=${2:-1}
seconds=${3:-60}
build=build-bench
cmake -S . -B "$build" -G Ninja -DVRX_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target beidou-host beidou-sim VRXBeiDou >/dev/null
dir=$(mktemp -d)
sims=()
cleanup() {
  for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] && echo "kept $dir" || rm -rf "$dir"
}
trap cleanup EXIT
{
  echo '[store]'
  echo "url = \"sqlite:$dir/beidou.db\""
  echo '[http]'
  echo 'listen = "off"'
  for ch in $(seq 1 16); do
    type=$(((ch - 1) % 4))
    "$build/bin/beidou-sim" --type "$type" --link "$dir/tty$ch" --stations "$stations" --period "$period" \
      --interval 0 --protocol DEMO --first-address $((300000 + ch * 1000)) --first-number $(((ch - 1) * stations + 1)) \
      </dev/null >/dev/null 2>&1 &
    sims+=($!)
    echo "[[channel]]"
    echo "number = $ch"
    echo "name = \"BD$ch\""
    echo "port = \"$dir/tty$ch\""
    echo "param2 = \"TYPE:$type,SENDFREQ:1\""
    echo 'protocols = ["DEMO", "RAW"]'
    for s in $(seq 0 $((stations - 1))); do
      echo "[[station]]"
      echo "number = $(((ch - 1) * stations + s + 1))"
      echo "name = \"S$ch-$s\""
      echo "channel = $ch"
      echo "address = \"$((300000 + ch * 1000 + s)):$s\""
    done
  done
} >"$dir/host.toml"
for ch in $(seq 1 16); do
  for _ in $(seq 50); do [ -e "$dir/tty$ch" ] && break; sleep 0.1; done
done
(cd "$dir" && exec "$OLDPWD/$build/bin/beidou-host" --config host.toml --duration "$seconds" </dev/null >host.log 2>&1) &
host=$!
sleep 2
read -r -a before </proc/$host/stat
t0=$(date +%s.%N)
sleep $((seconds - 4))
read -r -a after </proc/$host/stat
t1=$(date +%s.%N)
hwm=$(awk '/VmHWM/ {print $2}' /proc/$host/status)
wait $host
tick=$(getconf CLK_TCK)
reports=$(grep -c " report:" "$dir/host.log" || true)
awk -v u0="${before[13]}" -v s0="${before[14]}" -v u1="${after[13]}" -v s1="${after[14]}" -v t0="$t0" -v t1="$t1" \
  -v tick="$tick" -v hwm="$hwm" -v reports="$reports" -v secs="$seconds" -v st="$stations" -v p="$period" 'BEGIN {
  cpu = ((u1 - u0) + (s1 - s0)) / tick / (t1 - t0) * 100
  printf "16 channels x %d stations, period %s s: host CPU %.1f %% of one core, peak RSS %.1f MiB, %d reports in %d s (%.0f/s)\n",
    st, p, cpu, hwm / 1024, reports, secs, reports / secs
}'

#!/usr/bin/env bash
# The runner at full speed on a pty: builds beidou-host and the runner benchmark in Release and runs it for
# each family, three times each, with the console on a pty (as in a terminal window) and on a pipe.
#
#   scripts/bench-runner.sh [MESSAGES [HOST_BINARY...]]
# HOST_BINARY measures other builds of the host (an older one, say) with this benchmark; with several, their
# runs take turns, so that a change in the machine's load falls on all of them alike. CORES=10-12 pins the
# benchmark and the host to those cores.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
cmake -S . -B "$build" -G Ninja -DVRX_BENCH=ON -DVRX_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target beidou-host VRXBeiDou runner_bench
messages=${1:-100000}
shift || true
hosts=("$@")
[ ${#hosts[@]} -eq 0 ] && hosts=("$build/bin/beidou-host")
pin=()
[ -n "${CORES:-}" ] && pin=(taskset -c "$CORES")
for console in pty pipe; do
  for type in 0 1 2; do
    for run in 1 2 3; do
      for host in "${hosts[@]}"; do
        printf '%s: ' "$host"
        "${pin[@]}" "$build/bin/runner_bench" --console "$console" "$host" "$type" "$messages"
      done
    done
  done
done

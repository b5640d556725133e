#!/usr/bin/env bash
# The runner at full speed on a pty: builds beidou-host and the runner benchmark in Release and runs it for
# each family, three times each.
#
#   scripts/bench-runner.sh [MESSAGES]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
cmake -S . -B "$build" -G Ninja -DVRX_BENCH=ON -DVRX_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target beidou-host VRXBeiDou runner_bench
for type in 0 1 2; do
  for run in 1 2 3; do
    "$build/bin/runner_bench" "$build/bin/beidou-host" "$type" "${1:-100000}"
  done
done

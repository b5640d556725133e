#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them all: repeated runs, medians reported.
#
#   scripts/bench.sh [extra Google Benchmark options...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
cmake -S . -B "$build" -G Ninja -DVRX_BENCH=ON -DVRX_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target beidou_bench
"$build/bin/beidou_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.2 "$@"

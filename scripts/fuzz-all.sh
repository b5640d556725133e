#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds (default 60), all at once, each with AddressSanitizer
# and UndefinedBehaviorSanitizer, and prints executions and findings per target. Exits non-zero on any finding.
#
#   scripts/fuzz-all.sh [SECONDS] [TARGET...]
#
# Working corpora grow under build-fuzz/corpus/<target> (seeded from fuzz/corpus/<target>); findings land in
# fuzz/artifacts/<target>/. Copy a finding into fuzz/crashes/<target>/ once it is fixed, so that the ordinary
# test build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
build=build-fuzz
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(receive framing configure channel)

CXX=clang++ cmake -S . -B "$build" -G Ninja -DVRX_FUZZ=ON -DVRX_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only the fuzz executables: they link the module's objects statically.
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "fuzz/artifacts/$t"
  "$build/bin/fuzz_$t" -max_total_time="$seconds" -dict=fuzz/beidou.dict -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="fuzz/artifacts/$t/" "$build/corpus/$t" "fuzz/corpus/$t" \
    >"$build/fuzz-$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  if wait "${pids[$i]}"; then status=ok; else status=FINDING; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz-$t.log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$build/fuzz-$t.log" | tail -1 || true)
  printf '%-10s %-8s executions: %-10s %s\n' "$t" "$status" "${runs:-?}" "$cov"
  if [ "$status" != ok ]; then
    grep -E 'ERROR|SUMMARY|invariant failed|runtime error' "$build/fuzz-$t.log" | head -5 || true
    ls "fuzz/artifacts/$t" || true
  fi
done
exit "$failed"

#!/usr/bin/env bash
# The tests that cross threads, under ThreadSanitizer: replies and acks added from another thread while the
# channel writes, commands queued while the command walk runs, the runner's standard-input thread, the
# control API's workers and event streams, the resilient store's flusher.
set -euo pipefail
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
cmake -S . -B build-tsan -G Ninja -DVRX_TSAN=ON -DVRX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-tsan
# ThreadSanitizer cannot map its shadow under the widest address randomisation of newer kernels.
run=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ] && command -v setarch >/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
"${run[@]}" ctest --test-dir build-tsan -R 'CrossThread|Stdin|ApiTest|StoreFeed|Resilient' --no-tests=error --output-on-failure

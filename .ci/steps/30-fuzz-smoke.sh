#!/usr/bin/env bash
# Every fuzz target for 30 seconds, as a smoke test of the sanitizer-instrumented fuzz build.
set -euo pipefail
bash scripts/fuzz-all.sh 30

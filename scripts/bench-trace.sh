#!/usr/bin/env bash
# What --trace costs the module simulator's throughput: two simulators side by side in one run,
# one tracing to a reader that keeps up, read from in turn. Usage: scripts/bench-trace.sh [ROUNDS [READS
# [calibrate]]]; fails when the median round costs over 10 %. "calibrate" runs both without
# --trace, to show how much this machine's load alone moves the figure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --build build -j"$(nproc)" --target vord-bench-trace >/dev/null
exec build/bench/vord-bench-trace "$@"

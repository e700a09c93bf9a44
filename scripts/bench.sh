#!/usr/bin/env bash
# Installs what is missing, builds the programs and the benchmarks, runs every benchmark side by
# side in one run and writes docs/benchmarks.md. Arguments go to vord-bench (--repetitions N,
# --only NAME, --out FILE, --minutes M for listen-line's run, ten by default).
set -euo pipefail
cd "$(dirname "$0")/.."
# valgrind counts instructions, which the load on the machine cannot skew.
bash scripts/setup.sh valgrind
cmake --build build -j"$(nproc)" --target vord-bench
exec ./build/bench/vord-bench "$@"

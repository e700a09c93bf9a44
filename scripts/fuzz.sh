#!/usr/bin/env bash
# Runs the fuzz targets for longer than the test command does, one after the other:
#   bash scripts/fuzz.sh [SECONDS [TARGET...]]      (default: 600 seconds, every target)
# Each run goes on from what earlier runs kept in build-fuzz/tests/fuzz/work/TARGET/corpus and
# stops at the first finding, showing the input that found it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
bash scripts/setup.sh
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORD_FUZZ=ON > /dev/null
cmake --build build-fuzz -j"$(nproc)" --target vord_fuzzers > /dev/null
targets=("$@")
if ((${#targets[@]} == 0)); then
  for seeds in tests/fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi
for target in "${targets[@]}"; do
  echo "== $target: $seconds s"
  bash tests/fuzz/run_fuzzer.sh "build-fuzz/tests/fuzz/$target" "tests/fuzz/corpus/$target" \
    "build-fuzz/tests/fuzz/work/$target" "$seconds"
done

#!/usr/bin/env bash
# Installs what is missing, builds, runs every test; the last line is ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --build build -j"$(nproc)"
cd build
status=0
ctest -j"$(nproc)" --output-on-failure --timeout 300 > ctest.log 2>&1 || status=$?
summary='tests passed, [0-9]+ tests? failed out of'
grep -v -E "$summary|^Total Test time" ctest.log || true
grep -E "$summary" ctest.log | tail -n 1
exit "$status"

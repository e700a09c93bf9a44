#!/usr/bin/env bash
# Runs one fuzz target for SECONDS over its seeds and what earlier runs kept in WORK/corpus, and
# fails on any finding, showing the input that found it.
#   run_fuzzer.sh FUZZER SEEDS WORK SECONDS [libFuzzer options...]
set -uo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
shift 4
mkdir -p "$work/corpus" "$work/findings"
rm -f "$work/findings"/*
status=0
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/findings/" "$@" "$work/corpus" "$seeds" \
  > "$work/log" 2>&1 || status=$?
found=("$work/findings"/*)
if ((status != 0)) || [ -e "${found[0]}" ]; then
  tail -n 60 "$work/log"
  for input in "${found[@]}"; do
    [ -e "$input" ] || continue
    echo "input that found it: $input ($(stat -c %s "$input") bytes)"
    od -A d -t x1z -v "$input" | head -n 64
  done
  exit 1
fi
grep -E '^(Done|stat::number_of_executed_units)' "$work/log" | tail -n 2

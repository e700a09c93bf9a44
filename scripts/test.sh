#!/usr/bin/env bash
# Installs what is missing, then builds and tests three ways, each in a build folder of its own:
#   build/           every test program, built as the program itself is
#   build-sanitize/  the same programs under AddressSanitizer and UndefinedBehaviorSanitizer
#   build-fuzz/      each fuzz target for VORD_FUZZ_SECONDS seconds (default 60)
# Each run prints its own ctest summary; the last line adds them up as "N passed, N failed", and
# the exit status is non-zero when any run failed. A configuration or build that fails, or a
# run that finds no test, counts as one failed test, so it can never pass for a green run.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
jobs=$(nproc)
passed=0 failed=0

# run NAME FOLDER [TARGET...]: builds the targets (all by default) and runs the folder's ctest.
run() {
  local name=$1 folder=$2
  shift 2
  local targets=()
  for target in "$@"; do targets+=(--target "$target"); done
  echo "== $name: building in $folder"
  if ! cmake --build "$folder" -j"$jobs" "${targets[@]}" > "$folder/build.log" 2>&1; then
    grep -E -A6 'error|Error' "$folder/build.log" | head -n 80
    echo "== $name: the build failed, see $folder/build.log"
    failed=$((failed + 1))
    return 0
  fi
  (cd "$folder" && ctest -j"$jobs" --output-on-failure --timeout 600 > ctest.log 2>&1)
  local summary='tests passed, [0-9]+ tests? failed out of [0-9]+'
  grep -v -E "$summary|^Total Test time|^ *Start +[0-9]+:|Test +#[0-9]+: .* Passed" \
    "$folder/ctest.log" || true
  local line
  line=$(grep -E "$summary" "$folder/ctest.log" | tail -n 1)
  local total=${line##* out of }
  if [ -z "$line" ] || [ "$total" -eq 0 ]; then
    echo "== $name: ran no test"
    failed=$((failed + 1))
    return 0
  fi
  local bad
  bad=$(sed -E 's/.* ([0-9]+) tests? failed out of .*/\1/' <<<"$line")
  echo "== $name: $line"
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

# configure NAME FOLDER [cmake arguments...]
configure() {
  local name=$1 folder=$2
  shift 2
  if ! cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > /dev/null; then
    echo "== $name: cannot configure $folder"
    failed=$((failed + 1))
    return 1
  fi
}

run "normal build" build
configure "sanitizer build" build-sanitize -DVORD_SANITIZE=ON -DVORD_BENCHMARKS=OFF &&
  run "sanitizer build" build-sanitize
CC=clang-14 CXX=clang++-14 configure "fuzzing" build-fuzz -DVORD_FUZZ=ON \
  -DVORD_FUZZ_SECONDS="${VORD_FUZZ_SECONDS:-60}" &&
  run "fuzzing" build-fuzz vord_fuzzers

echo "$passed passed, $failed failed"
((failed == 0))

#!/usr/bin/env bash
# Without a display the run command says so in one line, with the form that brings one, and
# stops before it installs or builds anything.
set -u
root=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM bash "$root/scripts/run.sh" --hardware 'a b' \
  >"$scratch/out" 2>"$scratch/err" || status=$?
fail=0
[ "$status" -eq 1 ] || { echo "exit status $status, wanted 1"; fail=1; }
[ ! -s "$scratch/out" ] || { echo "it printed (building?):"; cat "$scratch/out"; fail=1; }
[ "$(wc -l <"$scratch/err")" -eq 1 ] || { echo "not one line:"; cat "$scratch/err"; fail=1; }
grep -qF "xvfb-run -a bash scripts/run.sh --hardware a\\ b" "$scratch/err" ||
  { echo "no xvfb-run form with the arguments:"; cat "$scratch/err"; fail=1; }
exit "$fail"

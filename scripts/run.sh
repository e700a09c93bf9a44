#!/usr/bin/env bash
# Installs what is missing, builds the programs and starts VORD with the arguments given,
# against a simulated module published as this user's port COM3; the simulator stops when the
# window closes. With --hardware (or VORD_HARDWARE=1) VORD starts alone, for a real module.
set -euo pipefail
cd "$(dirname "$0")/.."

hardware=${VORD_HARDWARE:-0}
arguments=()
asks_only=0
for argument in "$@"; do
  case $argument in
    --hardware) hardware=1 ;;
    -h | --help | --version) asks_only=1; arguments+=("$argument") ;;
    *) arguments+=("$argument") ;;
  esac
done

# Qt aborts without a display; say so before minutes of building.
if ((!asks_only)) && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] &&
   [[ ${QT_QPA_PLATFORM:-xcb} == xcb* || ${QT_QPA_PLATFORM:-} == wayland* ]]; then
  form="xvfb-run -a bash scripts/run.sh"
  (($#)) && form+=$(printf ' %q' "$@")
  echo "run.sh: no display (DISPLAY and WAYLAND_DISPLAY are unset); on a virtual one (package xvfb): $form" >&2
  exit 1
fi

VORD_SETUP=programs bash scripts/setup.sh
cmake --build build -j"$(nproc)" --target vord vord-module-sim

if ((asks_only || hardware)); then
  exec ./build/src/app/vord "${arguments[@]}"
fi

state=${XDG_STATE_HOME:-$HOME/.local/state}/vord
mkdir -p "$state"
exec {simulator_out}< <(exec ./build/src/simulator/vord-module-sim --alias COM3 \
                          --flash "$state/module-flash.bin")
simulator=$!
stop_simulator() {
  kill -TERM "$simulator" 2>/dev/null || true
  wait "$simulator" 2>/dev/null || true
}
trap stop_simulator EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ready=0
while IFS= read -r -t 10 line <&"$simulator_out"; do
  [ "$line" = ready ] && { ready=1; break; }
done
if ((!ready)); then
  echo "run.sh: the simulated module did not start" >&2
  exit 1
fi
echo "run.sh: simulated module on COM3 (pid $simulator, flash $state/module-flash.bin); it stops when the window closes" >&2

status=0
./build/src/app/vord "${arguments[@]}" || status=$?
exit "$status"
